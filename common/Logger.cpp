#include "common/Logger.h"

#include <algorithm>

#include "common/base/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/TypeNames.h"
#include "common/base/DateTime.h"
#include "common/base/Format.h"
#include "common/base/OutputQueue.h"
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

// 0 when the whole line was written, else the reason it was not (or was cut).
int WriteWhole(int fd, std::string_view bytes) {
    std::size_t written = 0;
    int error = EIO;
    for (int attempt = 0; attempt < MaxWriteAttempts && written < bytes.size(); ++attempt) {
        const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno != EINTR)
            return errno;
        if (result < 0)
            error = errno;
        if (result > 0)
            written += static_cast<std::size_t>(result);
    }
    return written == bytes.size() ? 0 : error;
}

} // namespace

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendByteEscape(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case 0x1B:
        out += "\\e";
        return;
    }
    out += "\\x";
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 0x0F];
}

void AppendCodePointEscape(std::string& out, char32_t codePoint) {
    std::string digits;
    for (; codePoint != 0 || digits.empty(); codePoint >>= 4)
        digits.insert(digits.begin(), HexDigits[codePoint & 0x0F]);
    while (digits.size() < 4)
        digits.insert(digits.begin(), '0');
    out += "\\u{" + digits + "}";
}

// Characters that move, hide or reorder what follows them on a terminal or in a viewer: C1
// controls (0x9B alone is a terminal's control sequence introducer), bidirectional overrides and
// isolates, zero-width and other invisible format characters, and the tag characters.
bool IsHiddenCodePoint(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 ||
           c == 0x17B4 || c == 0x17B5 || c == 0x180E || (c >= 0x180B && c <= 0x180F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The length of the well-formed UTF-8 sequence at the start of text (no overlong forms, no
// surrogates, nothing above U+10FFFF), with its code point; 0 when there is none.
std::size_t DecodeUtf8(std::string_view text, char32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool NeedsNoEscape(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
}

// Whether any of the eight bytes of word is below 0x20 or at 0x7F and above: NeedsNoEscape for eight
// bytes at once, exact as to whether one is (not as to which).
bool AnyNeedsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t belowSpace = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t fromDelete = ((word + ones) | word) & highs;
    return (belowSpace | fromDelete) != 0;
}

// The first byte that NeedsNoEscape refuses; the plain run before it is passed over a word at a time.
std::string_view::const_iterator FirstToEscape(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (AnyNeedsEscape(word))
            break;
    }
    return std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), NeedsNoEscape);
}

} // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    // Nearly every text is printable ASCII: it is copied whole.
    const auto first = FirstToEscape(text);
    out.append(text.begin(), first);
    for (std::size_t i = static_cast<std::size_t>(first - text.begin()); i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (NeedsNoEscape(text[i]))
                out += text[i];
            else
                AppendByteEscape(out, byte);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(text.substr(i), codePoint);
        if (length == 0) {
            // Not UTF-8: each byte is shown for what it is, so a terminal never reads it as a control.
            AppendByteEscape(out, byte);
            ++i;
            continue;
        }
        if (IsHiddenCodePoint(codePoint))
            AppendCodePointEscape(out, codePoint);
        else
            out.append(text.substr(i, length));
        i += length;
    }
}

std::string EscapeControlBytes(std::string_view text) {
    std::string escaped;
    AppendEscaped(escaped, text);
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
    std::string report;
    TLogLevel level = llError;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!file_)
            return;
        const int error = WriteWhole(file_.Get(), line);
        if (error != 0) {
            // Told once, when the trouble starts: a full disk must not add a console line per entry.
            if (lostLines_++ == 0)
                report = Format(Translate("Cannot write the log file: %s; lost lines are counted"),
                                SystemErrorText(error));
        } else if (lostLines_ > 0) {
            report = Format(Translate("Log file written again; %d lines were lost"), lostLines_);
            level = llWarning;
            lostLines_ = 0;
        }
    }
    // Outside the lock: the handler writes to the console, never back to this file.
    if (!report.empty() && OnWriteProblem)
        OnWriteProblem(level, report);
}

bool TFileLogger::IsActive() const {
    std::lock_guard<std::mutex> guard(lock_);
    return file_.Valid();
}

void TFileLogger::Log(const TLogEntry& entry) {
    if (entry.Level < MinLevel)
        return;
    // Composed before any lock, in a buffer of the thread reused from line to line, and written in
    // one call, so a line is never split by another line.
    thread_local std::string line;
    line.clear();
    AppendEntry(line, entry);
    line += "\r\n";
    std::lock_guard<std::mutex> guard(queueLock_);
    if (queue_)
        queue_->Push(line);
    else
        WriteLine(line);
}

void TFileLogger::AppendEntry(std::string& out, const TLogEntry& entry) {
    out += '[';
    AppendTimestamp(out, entry.Timestamp);
    out += "] [";
    out += LevelName(entry.Level);
    out += "] ";
    if (!entry.ClientIP.empty()) {
        out += '[';
        AppendEscaped(out, entry.ClientIP);
        out += "] [";
        out += FileDirectionName(entry.Direction);
        out += "] [";
        AppendEscaped(out, entry.Filename);
        out += "] ";
    }
    AppendEscaped(out, entry.Message);
}

std::string TFileLogger::FormatEntry(const TLogEntry& entry) {
    std::string line;
    AppendEntry(line, entry);
    return line;
}

std::uint64_t TFileLogger::DroppedLines() const {
    return queue_ ? queue_->DroppedTotal() : 0;
}

} // namespace tarnvale
