#pragma once
// Appends log entries to a text file, one CR LF terminated line each, filtered by a minimum level.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/Types.h"
#include "common/base/UniqueFd.h"

namespace tarnvale {

class TOutputQueue;

// The text with every control byte (below 0x20, and 0x7F) written as an escape ("\n", "\r", "\t",
// "\e", otherwise "\xNN"), every byte that is not part of well-formed UTF-8 as "\xNN", and C1
// controls, bidirectional and other invisible format characters as "\u{XXXX}", so that text taken
// from a client can neither forge log lines, send terminal control sequences nor make a line read
// other than it is. Other UTF-8 passes unchanged.
std::string EscapeControlBytes(std::string_view text);
// The same escaped text appended to `out`.
void AppendEscaped(std::string& out, std::string_view text);

class TFileLogger {
public:
    // Only stores the name; the file system is first touched by Open.
    explicit TFileLogger(std::string fileName);
    ~TFileLogger();

    TFileLogger(const TFileLogger&) = delete;
    TFileLogger& operator=(const TFileLogger&) = delete;

    // Creates missing directories, then opens or creates the file for appending (never truncating) and
    // takes a shared advisory lock on it. False with the reason in `error` when the file cannot be opened
    // or another process holds an exclusive lock on it. Does nothing while already open.
    bool Open(std::string& error);
    // Opens the file at FileName anew and writes there from then on (the file was rotated: renamed
    // or removed). On failure the file open so far stays in use and `error` says why. Opens the file
    // when none was open.
    bool Reopen(std::string& error);
    // From now on Log only queues the line and a thread of the logger writes it, so that a slow or
    // hung disk never holds up the caller. Lines beyond the queue's bound are dropped and reported.
    bool StartBackgroundWriting(std::string& error);
    // Writes what is still queued (for a bounded time), then closes the file.
    void Close();
    bool IsActive() const;

    // Writes the entry if it passes MinLevel and the file is open; write failures are ignored.
    void Log(const TLogEntry& entry);

    // The line without its line end. Level and direction names are fixed English in the file; the
    // address, name and message are escaped (EscapeControlBytes).
    static std::string FormatEntry(const TLogEntry& entry);
    static void AppendEntry(std::string& out, const TLogEntry& entry);

    const std::string& FileName() const { return fileName_; }
    // Lines dropped because the disk did not keep up. Safe from any thread between
    // StartBackgroundWriting and Close, the only calls that change the queue.
    std::uint64_t DroppedLines() const;

    // Set by the owner before Open and left alone afterwards, so Log reads it without the lock.
    TLogLevel MinLevel = llInfo;
    // Told, once, when writing the file starts to fail (with the reason), and once when it works
    // again (with the number of lines lost meanwhile). Set before Open; called on the writing thread
    // without the logger's locks.
    std::function<void(TLogLevel, const std::string&)> OnWriteProblem;

private:
    void WriteLine(std::string_view line);
    UniqueFd OpenFile(std::string& error) const;

    // Two locks, so that queuing a line never waits for a write in progress: queueLock_ guards the
    // queue's existence, lock_ the file. queueLock_ may be taken before lock_, never after it.
    mutable std::mutex queueLock_;
    std::unique_ptr<TOutputQueue> queue_;
    mutable std::mutex lock_;
    UniqueFd file_;
    std::string fileName_;
    std::uint64_t lostLines_ = 0; // guarded by lock_
};

} // namespace tarnvale
