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

namespace {

// bytes / unit to a number of decimals as std::to_chars writes it ("%.1f"): the quotient of a whole
// number below 2^53 by a power of two is exact in a double, and to_chars rounds that exact value to
// the nearest, a tie to the even digit. In whole numbers that rounding costs a division, where
// to_chars works through its general algorithm for every size logged.
void AppendQuotient(std::string& out, std::int64_t bytes, std::int64_t unit, int decimals) {
    constexpr std::int64_t ExactBelow = std::int64_t{1} << 53;
    if (bytes >= ExactBelow) {
        AppendFixed(out, static_cast<double>(bytes) / static_cast<double>(unit), decimals);
        return;
    }
    const std::uint64_t scale = decimals == 1 ? 10 : 100;
    const std::uint64_t divisor = static_cast<std::uint64_t>(unit);
    const std::uint64_t scaled = static_cast<std::uint64_t>(bytes) * scale; // below 2^60
    std::uint64_t rounded = scaled / divisor;
    const std::uint64_t rest = scaled % divisor;
    if (rest * 2 > divisor || (rest * 2 == divisor && rounded % 2 == 1))
        ++rounded;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, rounded / scale).ptr;
    *end++ = '.';
    std::uint64_t fraction = rounded % scale;
    for (std::uint64_t place = scale / 10; place != 0; place /= 10) {
        *end++ = static_cast<char>('0' + fraction / place);
        fraction %= place;
    }
    out.append(digits, end);
}

} // namespace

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
        AppendQuotient(text, bytes, KiB, 1);
        text += " KB";
    } else if (bytes < GiB) {
        AppendQuotient(text, bytes, MiB, 1);
        text += " MB";
    } else {
        AppendQuotient(text, bytes, GiB, 2);
        text += " GB";
    }
    return text;
}

} // namespace tarnvale
