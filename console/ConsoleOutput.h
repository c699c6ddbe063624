#pragma once
// Standard output as the console host uses it: guarded against closed standard descriptors, marked
// with syslog priorities when it is the journal, and written by a thread of its own while the
// server runs, so that a reader that stops reading never blocks serving or shutdown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base/Types.h"

namespace tarnvale {

class TOutputQueue;

// Opens /dev/null on each of the descriptors 0-2 that is closed. Must run before the program opens
// any file: otherwise a log file could become descriptor 1 and receive every console line.
void ReserveStandardDescriptors();

// Whether `journalStream` (the value of JOURNAL_STREAM, "device:inode") names the file that `fd`
// refers to: systemd sets it when it connects a service's output to the journal.
bool IsJournalStream(const char* journalStream, int fd);

// The syslog priority prefix that the journal reads at the start of a line ("<6>" for information),
// or nothing when standard output is not the journal or the level is not one of the four.
std::string_view JournalPrefix(std::optional<TLogLevel> level);

class TConsoleOutput {
public:
    // From construction to destruction console lines are queued and written by a thread of this
    // object; before and after, Write writes them at once. At most one instance exists at a time.
    TConsoleOutput();
    // Gives the writer a bounded time to write what is queued (a stalled reader loses the rest).
    ~TConsoleOutput();

    TConsoleOutput(const TConsoleOutput&) = delete;
    TConsoleOutput& operator=(const TConsoleOutput&) = delete;

    // Writes text made of whole lines, each ending in "\n"; every line gets the level's prefix when
    // standard output is the journal. Never blocks while an instance exists.
    static void Write(std::optional<TLogLevel> level, std::string_view lines);
    // Lines dropped because standard output was not read fast enough. Safe from any thread.
    std::uint64_t DroppedLines() const;

private:
    std::unique_ptr<TOutputQueue> queue_;
};

} // namespace tarnvale
