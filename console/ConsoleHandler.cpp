#include "console/ConsoleHandler.h"

#include <optional>

#include "common/Logger.h"
#include "common/TypeNames.h"
#include "common/base/DateTime.h"
#include "common/base/Format.h"
#include "common/base/PathUtils.h"
#include "console/ConsoleOutput.h"

namespace tarnvale {

std::string_view LevelTag(TLogLevel level) {
    switch (level) {
    case llDebug:
        return "DEBUG";
    case llInfo:
        return "INFO ";
    case llWarning:
        return "WARN ";
    case llError:
        return "ERR  ";
    }
    return "";
}

namespace {

// The level a console tag stands for; none for a tag of no known level.
std::optional<TLogLevel> LevelOfTag(std::string_view tag) {
    for (const TLogLevel level : {llDebug, llInfo, llWarning, llError})
        if (tag == LevelTag(level))
            return level;
    return std::nullopt;
}

} // namespace

std::string TConsoleHandler::FormatLine(TDateTime time, std::string_view tag, std::string_view message) {
    return Format("[%s] %s %s", FormatTimestamp(time), tag, message);
}

void TConsoleHandler::WriteLine(std::string_view tag, std::string_view message) {
    // Messages carry names and texts that clients sent: escaped, they cannot forge a line.
    std::string line = FormatLine(NowLocal(), tag, EscapeControlBytes(message));
    line += '\n';
    TConsoleOutput::Write(LevelOfTag(tag), line);
}

std::string TConsoleHandler::LogText(const TLogEntry& entry) {
    if (entry.ClientIP.empty())
        return entry.Message;
    return Format("%s %s %s - %s", entry.ClientIP, DirectionName(entry.Direction), entry.Filename, entry.Message);
}

void TConsoleHandler::HandleLog(const TLogEntry& entry) {
    WriteLine(LevelTag(entry.Level), LogText(entry));
    if (FileLogger != nullptr)
        FileLogger->Log(entry);
}

void TConsoleHandler::HandleStateChange(TServerState state) {
    WriteLine("INFO ", Format("Server state: %s", ServerStateName(state)));
}

std::string TConsoleHandler::TransferName(const TTransferStats& stats, std::string_view rootDirectory) {
    const std::string prefix = TPathUtils::CombinePath(rootDirectory, "");
    if (rootDirectory.empty() || !std::string_view(stats.LocalPath).starts_with(prefix))
        return stats.Filename;
    const std::string_view served = std::string_view(stats.LocalPath).substr(prefix.size());
    if (served == TPathUtils::NormalizePath(stats.Filename))
        return stats.Filename;
    return Format("%s (served %s)", stats.Filename, served);
}

void TConsoleHandler::HandleTransferStart(const TTransferStats& stats) {
    WriteLine("INFO ", Format("%s %s %s started", stats.ClientIP, DirectionName(stats.Direction),
                              TransferName(stats, RootDirectory)));
}

std::string TConsoleHandler::TransferEndText(const TTransferStats& stats, std::string_view rootDirectory) {
    std::string outcome;
    switch (stats.State) {
    case tsCompleted:
        outcome = Format("completed (%s, %.1fs)", FormatSize(stats.BytesTransferred), TransferDuration(stats));
        break;
    case tsFailed:
        outcome = Format("failed: %s", stats.ErrorMessage);
        break;
    case tsTimedOut:
        outcome = "timed out";
        break;
    case tsCancelled:
        outcome = "cancelled";
        break;
    default:
        outcome = TransferStateName(stats.State);
        break;
    }
    return Format("%s %s %s %s", stats.ClientIP, DirectionName(stats.Direction), TransferName(stats, rootDirectory),
                  outcome);
}

void TConsoleHandler::HandleTransferEnd(const TTransferStats& stats) {
    // A failure is already on the console as the pool's log entry, at its own level (a warning for a
    // refusal by policy, an error for the server's own failure): it is told once.
    if (stats.State == tsFailed)
        return;
    WriteLine("INFO ", TransferEndText(stats, RootDirectory));
}

} // namespace tarnvale
