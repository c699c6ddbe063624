#include "common/base/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarnvale {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Days from 1899-12-30 to 1970-01-01; a constant so that code running during static initialisation
// already sees it.
constexpr std::int64_t EpochOffsetDays = -DaysFromCivil(1899, 12, 30);
static_assert(EpochOffsetDays == 25569);

} // namespace

TDateTime EncodeDateTime(const DateTimeParts& p) {
    const std::int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) +
                              EpochOffsetDays;
    const double ms = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond;
    return static_cast<double>(days) + ms / 86400000.0;
}

DateTimeParts DecodeDateTime(TDateTime value) {
    DateTimeParts p;
    if (!std::isfinite(value))
        return p;
    // Round to whole milliseconds first so that 23:59:59.9999 never prints as 24:00:00.
    const double totalMs = std::floor(value * 86400000.0 + 0.5);
    std::int64_t days = static_cast<std::int64_t>(std::floor(totalMs / 86400000.0));
    std::int64_t msOfDay = static_cast<std::int64_t>(totalMs - static_cast<double>(days) * 86400000.0);
    CivilFromDays(days - EpochOffsetDays, p.Year, p.Month, p.Day);
    p.Millisecond = static_cast<int>(msOfDay % 1000);
    msOfDay /= 1000;
    p.Second = static_cast<int>(msOfDay % 60);
    msOfDay /= 60;
    p.Minute = static_cast<int>(msOfDay % 60);
    p.Hour = static_cast<int>(msOfDay / 60);
    return p;
}

namespace {

// The local date and time of a whole second. localtime_r takes a process-wide lock and works through
// the zone's rules on every call, while a zone's offset only ever changes at a whole second: each
// thread keeps the last second it converted, and every log line of that second reuses it.
bool LocalParts(std::time_t seconds, DateTimeParts& p) {
    thread_local std::time_t cachedSecond = 0;
    thread_local bool cached = false;
    thread_local DateTimeParts cachedParts;
    if (cached && seconds == cachedSecond) {
        p = cachedParts;
        return true;
    }
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
    p.Year = local.tm_year + 1900;
    p.Month = local.tm_mon + 1;
    p.Day = local.tm_mday;
    p.Hour = local.tm_hour;
    p.Minute = local.tm_min;
    p.Second = local.tm_sec > 59 ? 59 : local.tm_sec; // a leap second stays inside its minute
    cachedSecond = seconds;
    cachedParts = p;
    cached = true;
    return true;
}

} // namespace

TDateTime UnixToLocal(std::time_t seconds, int milliseconds) {
    // Several per request: each thread keeps the day and the milliseconds of the day up to the last
    // second it converted, and adds the milliseconds in the very sum that EncodeDateTime makes.
    thread_local std::time_t cachedSecond = 0;
    thread_local bool cached = false;
    thread_local double cachedDays = 0;
    thread_local double cachedSecondMs = 0;
    if (!cached || seconds != cachedSecond) {
        DateTimeParts p;
        if (!LocalParts(seconds, p))
            return 0;
        cachedDays = static_cast<double>(
            DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) + EpochOffsetDays);
        cachedSecondMs = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0;
        cachedSecond = seconds;
        cached = true;
    }
    return cachedDays + (cachedSecondMs + milliseconds) / 86400000.0;
}

TDateTime NowLocal() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return UnixToLocal(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
}

namespace {

// Writes value as `digits` decimal digits (leading zeros; a longer value keeps its low digits).
char* PutDigits(char* at, int value, int digits) {
    unsigned rest = static_cast<unsigned>(value < 0 ? 0 : value);
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    return at + digits;
}

} // namespace

void AppendTimestamp(std::string& out, TDateTime value) {
    // Every log line has one, and a busy second has thousands: each thread keeps the text of the last
    // second it wrote. The text depends on the whole second alone (DecodeDateTime rounds to the
    // millisecond first, and a day holds whole seconds), so the key is the count of those.
    thread_local std::int64_t cachedSecond = 0;
    thread_local bool cached = false;
    thread_local char cachedText[TimestampLength];
    if (std::isfinite(value) && std::fabs(value) < 1e7) {
        const auto totalMs = static_cast<std::int64_t>(std::floor(value * 86400000.0 + 0.5));
        const std::int64_t second = totalMs >= 0 ? totalMs / 1000 : -((-totalMs + 999) / 1000);
        if (cached && second == cachedSecond) {
            out.append(cachedText, TimestampLength);
            return;
        }
        const DateTimeParts p = DecodeDateTime(value);
        if (p.Year >= 0 && p.Year <= 9999) {
            char* at = PutDigits(cachedText, p.Year, 4);
            *at++ = '-';
            at = PutDigits(at, p.Month, 2);
            *at++ = '-';
            at = PutDigits(at, p.Day, 2);
            *at++ = ' ';
            at = PutDigits(at, p.Hour, 2);
            *at++ = ':';
            at = PutDigits(at, p.Minute, 2);
            *at++ = ':';
            PutDigits(at, p.Second, 2);
            cachedSecond = second;
            cached = true;
            out.append(cachedText, TimestampLength);
            return;
        }
    }
    const DateTimeParts p = DecodeDateTime(value);
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month,
                                     p.Day, p.Hour, p.Minute, p.Second);
    out.append(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

std::string FormatTimestamp(TDateTime value) {
    std::string text;
    AppendTimestamp(text, value);
    return text;
}

std::string FormatFileStamp(TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
    return buffer;
}

std::uint64_t MonotonicMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t MonotonicUs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace tarnvale
