#pragma once
// Local date-times held as days since 30 December 1899 (the fraction is the time of day).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/base/Types.h"

namespace tarnvale {

struct DateTimeParts {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TDateTime EncodeDateTime(const DateTimeParts& parts);
DateTimeParts DecodeDateTime(TDateTime value);

// Seconds since 1970-01-01 UTC (with fraction) to a local date-time.
TDateTime UnixToLocal(std::time_t seconds, int milliseconds = 0);
TDateTime NowLocal();

// "yyyy-mm-dd hh:nn:ss", as the console and the log file print time stamps.
std::string FormatTimestamp(TDateTime value);
// The same text appended to `out`.
void AppendTimestamp(std::string& out, TDateTime value);
inline constexpr std::size_t TimestampLength = 19;
// "yyyymmdd-hhnnss", the suffix of a file moved aside by an upload.
std::string FormatFileStamp(TDateTime value);

// Milliseconds of a monotonic clock, for time-outs and throttling.
std::uint64_t MonotonicMs();
std::uint64_t MonotonicUs();

} // namespace tarnvale
