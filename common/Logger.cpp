#include "common/Logger.h"

#include "common/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/DateTime.h"
#include "common/Format.h"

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


void WriteWhole(int fd, const std::string& bytes) {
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

TFileLogger::TFileLogger(std::string fileName) : fileName_(std::move(fileName)) {}

TFileLogger::~TFileLogger() {
    Close();
}

bool TFileLogger::Open(std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_)
        return true;
    // A failure is not reported here: the open that follows fails and explains why.
    const std::string directory = LogDirectoryPart(fileName_);
    if (!directory.empty())
        CreateDirectories(directory);
    // O_APPEND keeps every line at the end even when another process appends to the same file.
    UniqueFd file(::open(fileName_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file) {
        error = Format("Unable to open file \"%s\": %s", fileName_, SystemErrorText(errno));
        return false;
    }
    // The shared lock lets other writers of the same kind in but keeps out an exclusive holder.
    if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
        error = Format("Unable to open file \"%s\": %s", fileName_, SystemErrorText(errno));
        return false;
    }
    file_ = std::move(file);
    return true;
}

void TFileLogger::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    file_.Reset();
}

bool TFileLogger::IsActive() const {
    std::lock_guard<std::mutex> guard(lock_);
    return file_.Valid();
}

void TFileLogger::Log(const TLogEntry& entry) {
    if (entry.Level < MinLevel)
        return;
    // Composed before the lock and written in one call, so a line is never split by another line.
    const std::string line = FormatEntry(entry) + "\r\n";
    std::lock_guard<std::mutex> guard(lock_);
    if (file_)
        WriteWhole(file_.Get(), line);
}

std::string TFileLogger::FormatEntry(const TLogEntry& entry) {
    const std::string stamp = FormatTimestamp(entry.Timestamp);
    const std::string_view level = LevelName(entry.Level);
    if (entry.ClientIP.empty())
        return Format("[%s] [%s] %s", stamp, level, entry.Message);
    return Format("[%s] [%s] [%s] [%s] [%s] %s", stamp, level, entry.ClientIP,
                  FileDirectionName(entry.Direction), entry.Filename, entry.Message);
}

} // namespace tarnvale
