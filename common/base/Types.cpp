#include "common/base/Types.h"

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
    if (bytes < KiB)
        return Format("%d bytes", bytes);
    if (bytes < MiB)
        return Format("%.1f KB", static_cast<double>(bytes) / KiB);
    if (bytes < GiB)
        return Format("%.1f MB", static_cast<double>(bytes) / MiB);
    return Format("%.2f GB", static_cast<double>(bytes) / GiB);
}

} // namespace tarnvale
