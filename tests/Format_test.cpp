#include <gtest/gtest.h>

#include "common/Format.h"
#include "common/Types.h"

using namespace tarnvale;

TEST(FormatSize, UnitsAndBoundaries) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {-1, "Unknown"},          {0, "0.0 KB"},          {512, "0.5 KB"},
        {1536, "1.5 KB"},         {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120LL, "5.00 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatSize(c.bytes), c.text);
    }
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
