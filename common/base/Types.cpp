#include "common/base/Types.h"

#include <charconv>

#include "common/base/DateTime.h"
#include "common/base/Format.h"

namespace tarnvale {

void InitTFTPOptions(TTFTPOptions& options) {
    options = TTFTPOptions{};
}

TLogEntry MakeLogEntry(TLogLevel level, std::string message, std::string clientIP, std::string filename,
                       TTransferDirection direction, std::int64_t bytes) {
    TLogEntry entry;
    entry.Timestamp = NowLocal();
    entry.Level = level;
    entry.ClientIP = std::move(clientIP);
    entry.Filename = std::move(filename);
    entry.Direction = direction;
    entry.Message = std::move(message);
    entry.BytesTransferred = bytes;
    return entry;
}

double TransferDuration(const TTransferStats& stats) {
    if (stats.StartMs == 0)
        return 0;
    const std::uint64_t now = MonotonicMs();
    return now > stats.StartMs ? static_cast<double>(now - stats.StartMs) / 1000.0 : 0.0;
}

std::string FormatSize(std::int64_t bytes) {
    constexpr std::int64_t KiB = 1024, MiB = 1048576, GiB = 1073741824;
    if (bytes < 0)
        return "Unknown";
    // Two to three of these per transfer: composed directly, as Format("%d bytes") and
    // Format("%.1f KB") would write them, without reading a format.
    std::string text;
    if (bytes < KiB) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, bytes).ptr;
        text.append(digits, end);
        text += " bytes";
    } else if (bytes < MiB) {
        AppendFixed(text, static_cast<double>(bytes) / KiB, 1);
        text += " KB";
    } else if (bytes < GiB) {
        AppendFixed(text, static_cast<double>(bytes) / MiB, 1);
        text += " MB";
    } else {
        AppendFixed(text, static_cast<double>(bytes) / GiB, 2);
        text += " GB";
    }
    return text;
}

} // namespace tarnvale
