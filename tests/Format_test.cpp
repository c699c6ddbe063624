#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "common/base/DateTime.h"
#include "common/base/Format.h"
#include "common/base/Types.h"

using namespace tarnvale;

TEST(FormatSize, UnitsAndBoundaries) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        // Under 1 KB in bytes: a 100-byte file is no "0.1 KB", and an empty one no "0.0 KB".
        {-1, "Unknown"},          {0, "0 bytes"},         {100, "100 bytes"},     {1023, "1023 bytes"},
        {1024, "1.0 KB"},         {1536, "1.5 KB"},         {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120LL, "5.00 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatSize(c.bytes), c.text);
    }
}

// Sizes are rounded as the general formatting of "%.1f KB", "%.1f MB" and "%.2f GB" rounds the
// quotient: every size in kilobytes, and each tie (an exact half of the last digit, which goes to the
// even digit) in megabytes and gigabytes with its neighbours, up to where a double stops being exact.
TEST(FormatSize, RoundsAsFormattingTheQuotient) {
    constexpr std::int64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
    const auto expected = [](std::int64_t bytes, std::int64_t unit, int decimals, const char* suffix) {
        return FormatFixed(static_cast<double>(bytes) / static_cast<double>(unit), decimals) + suffix;
    };
    for (std::int64_t bytes = KiB; bytes < MiB; ++bytes)
        ASSERT_EQ(FormatSize(bytes), expected(bytes, KiB, 1, " KB")) << bytes;
    // In megabytes a tie is x.x5, a multiple of 2^18 that is odd: 1.25 MB reads "1.2 MB".
    for (std::int64_t tie = MiB + MiB / 4; tie < GiB; tie += MiB / 2)
        for (const std::int64_t bytes : {tie - 1, tie, tie + 1})
            ASSERT_EQ(FormatSize(bytes), expected(bytes, MiB, 1, " MB")) << bytes;
    // In gigabytes a tie is x.xx5, an odd multiple of 2^27; the last ties lie just below 2^53.
    for (const std::int64_t start : {GiB + GiB / 8, (std::int64_t{1} << 53) - 4096 * GiB + GiB / 8})
        for (std::int64_t tie = start, n = 0; n < 8192; tie += GiB / 4, ++n)
            for (const std::int64_t bytes : {tie - 1, tie, tie + 1})
                ASSERT_EQ(FormatSize(bytes), expected(bytes, GiB, 2, " GB")) << bytes;
    EXPECT_EQ(FormatSize(std::int64_t{1} << 53), expected(std::int64_t{1} << 53, GiB, 2, " GB"));
    EXPECT_EQ(FormatSize(INT64_MAX), expected(INT64_MAX, GiB, 2, " GB"));
    EXPECT_EQ(FormatSize(MiB + MiB / 4), "1.2 MB");
    EXPECT_EQ(FormatSize(MiB + 3 * MiB / 4), "1.8 MB");
}

TEST(Format, PlaceholdersAreTypedAndBounded) {
    EXPECT_EQ(Format("%s %s %s - %s", "10.0.0.7", "GET", "a.bin", "ok"), "10.0.0.7 GET a.bin - ok");
    EXPECT_EQ(Format("Port: %d", 69), "Port: 69");
    EXPECT_EQ(Format("completed (%s, %.1fs)", "1.5 KB", 2.25), "completed (1.5 KB, 2.2s)");
    EXPECT_EQ(Format("100%% %d", 5), "100% 5");
    // A format naming more arguments than given must not read beyond them.
    EXPECT_EQ(Format("%s and %s", "one"), "one and ");
    EXPECT_EQ(Format("%x %s", "a"), "%x a");
}

TEST(FormatTimestamp, EveryFieldZeroPadded) {
    struct Case {
        DateTimeParts parts;
        const char* text;
    } cases[] = {
        {{2026, 12, 13, 9, 5, 7, 0}, "2026-12-13 09:05:07"},
        {{1999, 1, 1, 0, 0, 0, 999}, "1999-01-01 00:00:00"},
        {{2000, 2, 29, 23, 59, 59, 0}, "2000-02-29 23:59:59"},
        {{987, 6, 5, 4, 3, 2, 0}, "0987-06-05 04:03:02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatTimestamp(EncodeDateTime(c.parts)), c.text);
    }
}

// Each thread keeps the text and the local date of the last second it saw. Sequences that cross
// second, minute, day and year boundaries, go back to a second already left and round up into the
// next one must read as if computed afresh, on several threads at once, each in its own order.
TEST(FormatTimestamp, PerSecondCachesFollowEverySecondOnEveryThread) {
    const TDateTime newYear = EncodeDateTime({2027, 1, 1, 0, 0, 0, 0});
    const struct {
        TDateTime value;
        const char* text;
    } stamps[] = {
        {EncodeDateTime({2026, 12, 31, 23, 59, 59, 0}), "2026-12-31 23:59:59"},
        {EncodeDateTime({2026, 12, 31, 23, 59, 59, 998}), "2026-12-31 23:59:59"},
        {newYear, "2027-01-01 00:00:00"},
        {EncodeDateTime({2026, 12, 31, 23, 59, 59, 999}), "2026-12-31 23:59:59"},
        {newYear - 0.0004 / 86400, "2027-01-01 00:00:00"}, // rounds to the millisecond first
        {EncodeDateTime({2027, 1, 1, 0, 0, 1, 0}), "2027-01-01 00:00:01"},
        {EncodeDateTime({2027, 1, 1, 0, 1, 1, 0}), "2027-01-01 00:01:01"},
        {EncodeDateTime({1899, 12, 29, 23, 59, 59, 500}), "1899-12-29 23:59:59"},
        {0.0, "1899-12-30 00:00:00"},
    };
    const std::time_t base = 1797000000;
    const std::time_t seconds[] = {base, base + 1, base, base + 3600, base + 86400 * 182, base + 1};
    const auto localDate = [](std::time_t second, int milliseconds) {
        std::tm local{};
        localtime_r(&second, &local);
        return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec > 59 ? 59 : local.tm_sec, milliseconds});
    };
    const auto run = [&](std::size_t rotation, int& mismatches) {
        for (int round = 0; round < 200; ++round) {
            for (std::size_t i = 0; i < std::size(stamps); ++i) {
                const auto& stamp = stamps[(i + rotation) % std::size(stamps)];
                std::string appended = "x";
                AppendTimestamp(appended, stamp.value);
                mismatches += FormatTimestamp(stamp.value) != stamp.text || appended != std::string("x") + stamp.text;
            }
            for (std::size_t i = 0; i < std::size(seconds); ++i) {
                const std::time_t second = seconds[(i + rotation) % std::size(seconds)];
                const int milliseconds = static_cast<int>((i * 337) % 1000);
                mismatches += UnixToLocal(second, milliseconds) != localDate(second, milliseconds);
            }
        }
    };
    constexpr std::size_t Threads = 4;
    std::vector<int> mismatches(Threads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < Threads; ++t)
        threads.emplace_back(run, t, std::ref(mismatches[t]));
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(Threads, 0));
    for (const auto& stamp : stamps)
        EXPECT_EQ(FormatTimestamp(stamp.value), stamp.text);
}

// Within one second only the milliseconds change: they are added to what was kept for the second,
// and the value must be the very one that the whole date and time encode to.
TEST(FormatTimestamp, MillisecondsWithinAKeptSecondEncodeExactly) {
    for (const std::time_t second : {std::time_t{1797000000}, std::time_t{1797000001}, std::time_t{0}}) {
        std::tm local{};
        localtime_r(&second, &local);
        for (const int milliseconds : {0, 1, 7, 499, 500, 998, 999}) {
            SCOPED_TRACE(std::to_string(second) + "." + std::to_string(milliseconds));
            EXPECT_EQ(UnixToLocal(second, milliseconds),
                      EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, milliseconds}));
        }
    }
}

TEST(Format, LiteralTextAroundConversionsIsKept) {
    EXPECT_EQ(Format("no conversions at all"), "no conversions at all");
    EXPECT_EQ(Format("%d%d%d", 1, 2, 3), "123");
    EXPECT_EQ(Format("ends with %", 1), "ends with %");
    EXPECT_EQ(Format("%s: 50%% of %d", "half", 8), "half: 50% of 8");
}

// The duration comes from the monotonic clock: a wall clock stepped back an hour (the start time
// then lies in the future) changes nothing.
TEST(TransferDuration, MeasuredOnTheMonotonicClock) {
    TTransferStats stats;
    EXPECT_EQ(TransferDuration(stats), 0.0) << "never set up";
    stats.StartTime = NowLocal() + 1.0 / 24;
    stats.StartMs = MonotonicMs() - 1500;
    const double seconds = TransferDuration(stats);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 60.0);
}
