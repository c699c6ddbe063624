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

// A line is composed in a buffer of its thread, reused from line to line, and handed to the output
// from there: a line costs no allocation of its own. The message is put together in a second buffer
// first, since the line escapes it as a whole.
std::string& ThreadBuffer(bool message) {
    thread_local std::string line;
    thread_local std::string text;
    std::string& buffer = message ? text : line;
    buffer.clear();
    return buffer;
}

// The path of `stats` beneath the root (what follows CombinePath(root, "")); none when it is not there.
std::optional<std::string_view> ServedBeneath(const TTransferStats& stats, std::string_view root) {
    std::string_view path = stats.LocalPath;
    if (root.empty() || !path.starts_with(root))
        return std::nullopt;
    path.remove_prefix(root.size());
    if (root.back() == '/' || root.back() == '\\')
        return path;
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    path.remove_prefix(1);
    return path;
}

// Whether TPathUtils::NormalizePath would return the name as it is.
bool IsNormalName(std::string_view name) {
    return !name.empty() && name.front() != '/' && name.back() != '/' && name.find('\\') == std::string_view::npos;
}

void AppendTransferName(std::string& out, const TTransferStats& stats, std::string_view rootDirectory) {
    out += stats.Filename;
    const std::optional<std::string_view> served = ServedBeneath(stats, rootDirectory);
    if (!served)
        return;
    const bool same = IsNormalName(stats.Filename) ? *served == stats.Filename
                                                  : *served == TPathUtils::NormalizePath(stats.Filename);
    if (same)
        return;
    out += " (served ";
    out += *served;
    out += ')';
}

// "<client> <GET|PUT> <name>", the start of every line about one transfer.
void AppendTransferHead(std::string& out, const TTransferStats& stats, std::string_view rootDirectory) {
    out += stats.ClientIP;
    out += ' ';
    out += DirectionNameView(stats.Direction);
    out += ' ';
    AppendTransferName(out, stats, rootDirectory);
}

void AppendTransferEndText(std::string& out, const TTransferStats& stats, std::string_view rootDirectory) {
    AppendTransferHead(out, stats, rootDirectory);
    out += ' ';
    switch (stats.State) {
    case tsCompleted:
        AppendFormat(out, "completed (%s, %.1fs)", FormatSize(stats.BytesTransferred), TransferDuration(stats));
        break;
    case tsFailed:
        out += "failed: ";
        out += stats.ErrorMessage;
        break;
    case tsTimedOut:
        out += "timed out";
        break;
    case tsCancelled:
        out += "cancelled";
        break;
    default:
        out += TransferStateName(stats.State);
        break;
    }
}

void AppendLogText(std::string& out, const TLogEntry& entry) {
    if (!entry.ClientIP.empty()) {
        out += entry.ClientIP;
        out += ' ';
        out += DirectionNameView(entry.Direction);
        out += ' ';
        out += entry.Filename;
        out += " - ";
    }
    out += entry.Message;
}

} // namespace

std::string TConsoleHandler::FormatLine(TDateTime time, std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(TimestampLength + tag.size() + message.size() + 4);
    line += '[';
    AppendTimestamp(line, time);
    line += "] ";
    line += tag;
    line += ' ';
    line += message;
    return line;
}

void TConsoleHandler::WriteLine(std::string_view tag, std::string_view message) {
    std::string& line = ThreadBuffer(false);
    line += '[';
    AppendTimestamp(line, NowLocal());
    line += "] ";
    line += tag;
    line += ' ';
    // Messages carry names and texts that clients sent: escaped, they cannot forge a line.
    AppendEscaped(line, message);
    line += '\n';
    TConsoleOutput::Write(LevelOfTag(tag), line);
}

std::string TConsoleHandler::LogText(const TLogEntry& entry) {
    std::string text;
    AppendLogText(text, entry);
    return text;
}

void TConsoleHandler::HandleLog(const TLogEntry& entry) {
    std::string& text = ThreadBuffer(true);
    AppendLogText(text, entry);
    WriteLine(LevelTag(entry.Level), text);
    if (FileLogger != nullptr)
        FileLogger->Log(entry);
}

void TConsoleHandler::HandleStateChange(TServerState state) {
    WriteLine("INFO ", Format("Server state: %s", ServerStateName(state)));
}

std::string TConsoleHandler::TransferName(const TTransferStats& stats, std::string_view rootDirectory) {
    std::string name;
    AppendTransferName(name, stats, rootDirectory);
    return name;
}

void TConsoleHandler::HandleTransferStart(const TTransferStats& stats) {
    std::string& text = ThreadBuffer(true);
    AppendTransferHead(text, stats, RootDirectory);
    text += " started";
    WriteLine("INFO ", text);
}

std::string TConsoleHandler::TransferEndText(const TTransferStats& stats, std::string_view rootDirectory) {
    std::string text;
    AppendTransferEndText(text, stats, rootDirectory);
    return text;
}

void TConsoleHandler::HandleTransferEnd(const TTransferStats& stats) {
    // A failure is already on the console as the pool's log entry, at its own level (a warning for a
    // refusal by policy, an error for the server's own failure): it is told once.
    if (stats.State == tsFailed)
        return;
    std::string& text = ThreadBuffer(true);
    AppendTransferEndText(text, stats, RootDirectory);
    WriteLine("INFO ", text);
}

} // namespace tarnvale
