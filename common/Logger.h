#pragma once
// Appends log entries to a text file, one CR LF terminated line each, filtered by a minimum level.

#include <mutex>
#include <string>

#include "common/Types.h"
#include "common/UniqueFd.h"

namespace tarnvale {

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
    void Close();
    bool IsActive() const;

    // Writes the entry if it passes MinLevel and the file is open; write failures are ignored.
    void Log(const TLogEntry& entry);

    // The line without its line end. Level and direction names are fixed English in the file.
    static std::string FormatEntry(const TLogEntry& entry);

    const std::string& FileName() const { return fileName_; }

    // Set by the owner before Open and left alone afterwards, so Log reads it without the lock.
    TLogLevel MinLevel = llInfo;

private:
    mutable std::mutex lock_;
    UniqueFd file_;
    std::string fileName_;
};

} // namespace tarnvale
