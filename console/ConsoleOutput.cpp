#include "console/ConsoleOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/base/DateTime.h"
#include "common/base/Format.h"
#include "common/base/IntParse.h"
#include "common/base/OutputQueue.h"
#include "console/ConsoleHandler.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// How often a writer waiting for a stalled reader looks whether it should give up.
constexpr int StalledReaderPollMs = 100;

// The process's console queue while a TConsoleOutput exists. The lock keeps the queue alive for the
// duration of a push; a push never waits for the reader.
std::mutex CurrentLock;
TOutputQueue* Current = nullptr;

// The longest part of `text` that one write can take without waiting for a pipe reader: at most
// PIPE_BUF bytes, which a pipe that reports room accepts whole, and whole lines where possible.
std::size_t ChunkLength(std::string_view text) {
    if (text.size() <= PIPE_BUF)
        return text.size();
    const std::size_t lineEnd = text.rfind('\n', PIPE_BUF - 1);
    return lineEnd == std::string_view::npos ? PIPE_BUF : lineEnd + 1;
}

// Writes to standard output without ever blocking in write: it waits for room in slices, so that
// the owner can make it give up when the reader has stopped reading.
void WriteToStandardOutput(std::string_view text, const std::atomic<bool>& abandon) {
    while (!text.empty() && !abandon.load()) {
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        const int ready = ::poll(&output, 1, StalledReaderPollMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        if ((output.revents & (POLLERR | POLLNVAL)) != 0)
            return; // nowhere to write to: the text is lost, the server goes on
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), ChunkLength(text));
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool OutputIsJournal() {
    static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
    return journal;
}

// The lines with the journal's priority prefix before each, in `text`; the lines themselves when no
// prefix applies.
std::string_view WithPrefixes(std::optional<TLogLevel> level, std::string_view lines, std::string& text) {
    const std::string_view prefix = JournalPrefix(level);
    if (prefix.empty())
        return lines;
    text.clear();
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
        text += prefix;
        text += lines.substr(0, length);
        lines.remove_prefix(length);
    }
    return text;
}

std::string DropReportLine(std::uint64_t count) {
    const std::string message = Format(Translate("Output blocked: %d lines dropped"), count);
    const std::string line = TConsoleHandler::FormatLine(NowLocal(), LevelTag(llWarning), message) + "\n";
    std::string prefixed;
    return std::string(WithPrefixes(llWarning, line, prefixed));
}

} // namespace

void ReserveStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the closed one, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened >= 0 && opened != fd)
            ::close(opened); // cannot happen: the lower numbers are taken
    }
}

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr)
        return false;
    const std::string_view value = journalStream;
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::int64_t device = -1;
    std::int64_t inode = -1;
    if (!TryStrToInt64Decimal(value.substr(0, colon), device) ||
        !TryStrToInt64Decimal(value.substr(colon + 1), inode) || device < 0 || inode < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return static_cast<std::uint64_t>(info.st_dev) == static_cast<std::uint64_t>(device) &&
           static_cast<std::uint64_t>(info.st_ino) == static_cast<std::uint64_t>(inode);
}

std::string_view JournalPrefix(std::optional<TLogLevel> level) {
    if (!level || !OutputIsJournal())
        return {};
    switch (*level) {
    case llDebug:
        return "<7>";
    case llInfo:
        return "<6>";
    case llWarning:
        return "<4>";
    case llError:
        return "<3>";
    }
    return {};
}

TConsoleOutput::TConsoleOutput() {
    auto queue =
        std::make_unique<TOutputQueue>(&WriteToStandardOutput, &DropReportLine, TOutputQueue::TLimits{});
    std::string error;
    // Without a thread of its own the console is written at once, as before one existed.
    if (!queue->Start(error))
        return;
    queue_ = std::move(queue);
    std::lock_guard guard(CurrentLock);
    Current = queue_.get();
}

TConsoleOutput::~TConsoleOutput() {
    if (!queue_)
        return;
    {
        std::lock_guard guard(CurrentLock);
        Current = nullptr;
    }
    queue_->Close();
}

void TConsoleOutput::Write(std::optional<TLogLevel> level, std::string_view lines) {
    thread_local std::string prefixed;
    const std::string_view text = WithPrefixes(level, lines, prefixed);
    std::lock_guard guard(CurrentLock);
    if (Current != nullptr) {
        Current->Push(text);
        return;
    }
    static const std::atomic<bool> never{false};
    WriteToStandardOutput(text, never);
}

std::uint64_t TConsoleOutput::DroppedLines() const {
    // The queue is made in the constructor and let go only in the destructor.
    return queue_ ? queue_->DroppedTotal() : 0;
}

} // namespace tarnvale
