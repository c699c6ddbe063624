#include "common/Logger.h"

#include <algorithm>

#include "common/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/DateTime.h"
#include "common/Format.h"
#include "common/OutputQueue.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// A line is written in one call; these bound the rare continuation after a short write or a signal.
constexpr int MaxWriteAttempts = 8;

std::string_view LevelName(TLogLevel level) {
    switch (level) {
    case llDebug:
        return "DEBUG";
    case llInfo:
        return "INFO";
    case llWarning:
        return "WARN";
    case llError:
        return "ERROR";
    }
    return "UNKNOWN";
}

std::string_view FileDirectionName(TTransferDirection direction) {
    return direction == tdGet ? "GET" : "PUT";
}

// Everything up to and including the last separator; both separators count, as in configured paths.
std::string LogDirectoryPart(const std::string& fileName) {
    const std::size_t separator = fileName.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : fileName.substr(0, separator + 1);
}

void WriteWhole(int fd, std::string_view bytes) {
    std::size_t written = 0;
    for (int attempt = 0; attempt < MaxWriteAttempts && written < bytes.size(); ++attempt) {
        const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno != EINTR)
            return;
        if (result > 0)
            written += static_cast<std::size_t>(result);
    }
}

} // namespace

std::string EscapeControlBytes(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const auto isControl = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    };
    // Nearly every text has nothing to escape: it is copied whole.
    const auto first = std::find_if(text.begin(), text.end(), isControl);
    std::string escaped(text.begin(), first);
    if (first == text.end())
        return escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text.substr(static_cast<std::size_t>(first - text.begin()))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
            continue;
        }
        switch (byte) {
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case 0x1B:
            escaped += "\\e";
            break;
        default:
            escaped += "\\x";
            escaped += Hex[byte >> 4];
            escaped += Hex[byte & 0x0F];
        }
    }
    return escaped;
}

TFileLogger::TFileLogger(std::string fileName) : fileName_(std::move(fileName)) {}

TFileLogger::~TFileLogger() {
    Close();
}

UniqueFd TFileLogger::OpenFile(std::string& error) const {
    // A failure is not reported here: the open that follows fails and explains why.
    const std::string directory = LogDirectoryPart(fileName_);
    if (!directory.empty())
        CreateDirectories(directory);
    // O_APPEND keeps every line at the end even when another process appends to the same file.
    UniqueFd file(::open(fileName_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file) {
        error = Format("Unable to open file \"%s\": %s", fileName_, SystemErrorText(errno));
        return {};
    }
    // The shared lock lets other writers of the same kind in but keeps out an exclusive holder.
    if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
        error = Format("Unable to open file \"%s\": %s", fileName_, SystemErrorText(errno));
        return {};
    }
    return file;
}

bool TFileLogger::Open(std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_)
        return true;
    file_ = OpenFile(error);
    return file_.Valid();
}

bool TFileLogger::Reopen(std::string& error) {
    // Opened before the lock is taken, so that writers wait only for the exchange.
    UniqueFd file = OpenFile(error);
    if (!file)
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    file_ = std::move(file);
    return true;
}

bool TFileLogger::StartBackgroundWriting(std::string& error) {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_)
        return true;
    auto writer = [this](std::string_view text, const std::atomic<bool>&) { WriteLine(text); };
    auto dropReport = [](std::uint64_t count) {
        return FormatEntry(
                   MakeLogEntry(llWarning, Format(Translate("Output blocked: %d lines dropped"), count))) +
               "\r\n";
    };
    auto queue = std::make_unique<TOutputQueue>(writer, dropReport, TOutputQueue::TLimits{});
    if (!queue->Start(error))
        return false;
    queue_ = std::move(queue);
    return true;
}

void TFileLogger::Close() {
    std::unique_ptr<TOutputQueue> queue;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue = std::move(queue_);
    }
    if (queue)
        queue->Close();
    std::lock_guard<std::mutex> guard(lock_);
    file_.Reset();
}

void TFileLogger::WriteLine(std::string_view line) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_)
        WriteWhole(file_.Get(), line);
}

bool TFileLogger::IsActive() const {
    std::lock_guard<std::mutex> guard(lock_);
    return file_.Valid();
}

void TFileLogger::Log(const TLogEntry& entry) {
    if (entry.Level < MinLevel)
        return;
    // Composed before any lock and written in one call, so a line is never split by another line.
    std::string line = FormatEntry(entry) + "\r\n";
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_)
        queue_->Push(std::move(line));
    else
        WriteLine(line);
}

std::string TFileLogger::FormatEntry(const TLogEntry& entry) {
    const std::string stamp = FormatTimestamp(entry.Timestamp);
    const std::string_view level = LevelName(entry.Level);
    const std::string message = EscapeControlBytes(entry.Message);
    if (entry.ClientIP.empty())
        return Format("[%s] [%s] %s", stamp, level, message);
    return Format("[%s] [%s] [%s] [%s] [%s] %s", stamp, level, EscapeControlBytes(entry.ClientIP),
                  FileDirectionName(entry.Direction), EscapeControlBytes(entry.Filename), message);
}

std::uint64_t TFileLogger::DroppedLines() const {
    return queue_ ? queue_->DroppedTotal() : 0;
}

} // namespace tarnvale
