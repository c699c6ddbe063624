#pragma once
// Turns the server's events into console lines, and hands log entries on to the log file.

#include <string>
#include <string_view>

#include "common/base/Types.h"

namespace tarnvale {

class TFileLogger;

class TConsoleHandler {
public:
    // Not owned: the console host creates and frees the logger.
    TFileLogger* FileLogger = nullptr;
    // The served root, so that a transfer line can name the file served when it is not the one asked
    // for (remapped, a client's directory, another case).
    std::string RootDirectory;

    // "[yyyy-mm-dd hh:nn:ss] <tag> <message>" with the message's control bytes escaped, composed first
    // and handed whole to the console output, so that lines of different threads never interleave.
    static void WriteLine(std::string_view tag, std::string_view message);
    static std::string FormatLine(TDateTime time, std::string_view tag, std::string_view message);

    void HandleLog(const TLogEntry& entry);
    void HandleStateChange(TServerState state);
    void HandleTransferStart(const TTransferStats& stats);
    void HandleTransferEnd(const TTransferStats& stats);

    static std::string LogText(const TLogEntry& entry);
    static std::string TransferEndText(const TTransferStats& stats, std::string_view rootDirectory = {});
    // The requested name, followed by "(served <name below the root>)" when that differs.
    static std::string TransferName(const TTransferStats& stats, std::string_view rootDirectory);
};

// Console tags: five characters wide so that every message starts in the same column.
std::string_view LevelTag(TLogLevel level);

} // namespace tarnvale
