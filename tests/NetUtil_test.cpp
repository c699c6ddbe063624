/*
 * Tests the address and file-descriptor helpers: removing whitespace, parsing IPv4 and IPv6 text,
 * building the TIPAddr record from text or bytes, comparing and range-checking addresses, and the
 * open-file limit arithmetic and raising. Small helpers build expected addresses from four octets
 * or eight 16-bit groups, laid out most significant byte first to match the parsers' byte arrays.
 * The last tests read and change the process's own RLIMIT_NOFILE.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/base/UniqueFd.h"
#include "net/FileLimit.h"
#include "net/NetUtil.h"

using namespace tarnvale;

namespace {

// EXPECT rather than ASSERT lets the helper still return an address. On failure the test is marked
// failed and goes on with whatever addr holds.
TIPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    TIPAddr addr;
    EXPECT_TRUE(TIPAddr::FromBytes(TIPv4Bytes{a, b, c, d}, addr));
    return addr;
}

// Eight 16-bit groups, most significant byte first.
TIPv6Bytes Groups(std::array<std::uint16_t, 8> groups) {
    TIPv6Bytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Group 0xfe80 gives byte 0xfe at the even index and 0x80 at the odd one after it.
        bytes[i * 2] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[i * 2 + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return bytes;
}

TIPAddr V6(std::array<std::uint16_t, 8> groups) {
    TIPAddr addr;
    EXPECT_TRUE(TIPAddr::FromBytes(Groups(groups), addr));
    return addr;
}

// Same pattern as V4, and the failing text is shown in the message.
TIPAddr Parsed(const char* text) {
    TIPAddr addr;
    EXPECT_TRUE(TIPAddr::Parse(text, addr)) << text;
    return addr;
}

} // namespace

TEST(RemoveWhitespace, RemovesTheSixWhitespaceCharactersAnywhere) {
    // Whitespace is removed even inside a field, so "1\t0" joins into 10.
    EXPECT_EQ(RemoveWhitespace(" 1\t0.\n0\v.\f0.1\r "), "10.0.0.1");
    EXPECT_EQ(RemoveWhitespace("a\xC2\xA0z"), "a\xC2\xA0z"); // non-ASCII bytes are not white space here
    EXPECT_EQ(RemoveWhitespace(""), "");
}

TEST(TryParseIPv4, AcceptedAndRefusedForms) {
    struct Case {
        const char* text;
        std::optional<TIPv4Bytes> bytes;
    } cases[] = {
        {"10.0.0.1", TIPv4Bytes{10, 0, 0, 1}},
        {"  10 .0.0.1  ", TIPv4Bytes{10, 0, 0, 1}},
        {"192. 168.1.1", TIPv4Bytes{192, 168, 1, 1}},
        {"255.255.255.255", TIPv4Bytes{255, 255, 255, 255}},
        {"0.0.0.0", TIPv4Bytes{0, 0, 0, 0}},
        {"010.0.0.1", TIPv4Bytes{10, 0, 0, 1}}, // leading zeros are decimal, not octal
        {"0x0A.$0b.&17.%101", TIPv4Bytes{10, 11, 15, 5}},
        {"+1.2.3.4", TIPv4Bytes{1, 2, 3, 4}},
        {"10.0.0", std::nullopt},
        {"10.0.0.1.5", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"10.0.0.-1", std::nullopt},
        {"10..0.1", std::nullopt},
        {"10.0.0.", std::nullopt},
        {".10.0.0", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"0xFFFFFFFF.0.0.0", std::nullopt}, // reads as -1 through the 32-bit conversion
        {"", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        // Digits and dots alone are read in place: the same answers as the general form.
        {"0000000000127.0.0.1", TIPv4Bytes{127, 0, 0, 1}},
        {"99999999999.0.0.1", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"...", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1.2.3.4.5.6.7", std::nullopt},
        {"1.2.3.04", TIPv4Bytes{1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Bytes are compared only when parsing should succeed. What a refused parse leaves in them
        // is not checked.
        TIPv4Bytes bytes{9, 9, 9, 9};
        EXPECT_EQ(TryParseIPv4(c.text, bytes), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(bytes, *c.bytes);
        }
    }
}

// Groups are hexadecimal in either case, up to four digits with leading zeros allowed. White space
// around groups and colons is ignored.
TEST(TryParseIPv6, AcceptedForms) {
    struct Case {
        const char* text;
        std::array<std::uint16_t, 8> groups;
    } cases[] = {
        {"::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"fe80::1:2", {0xfe80, 0, 0, 0, 0, 0, 1, 2}},
        {"2001:db8:0:0:0:0:0:1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {"2001:DB8::aBcD:1", {0x2001, 0xdb8, 0, 0, 0, 0, 0xabcd, 1}},
        {"1:2:3:4:5:6:7::", {1, 2, 3, 4, 5, 6, 7, 0}},
        {"::2:3:4:5:6:7:8", {0, 2, 3, 4, 5, 6, 7, 8}},
        // Nine pieces: the "::" stands for no group at all.
        {"1:2:3:4::5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1::2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {" 2001 : db8 :: 1 ", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}},
        {"0001:0:0::00ff", {1, 0, 0, 0, 0, 0, 0, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TIPv6Bytes bytes{};
        ASSERT_TRUE(TryParseIPv6(c.text, bytes));
        EXPECT_EQ(bytes, Groups(c.groups));
    }
}

TEST(TryParseIPv6, RefusedForms) {
    // Only hexadecimal groups, colons and white space are allowed. Embedded dotted IPv4, zones,
    // brackets, signs and number prefixes are all refused.
    const char* cases[] = {
        "",
        ":",
        "1",
        "2001:db8::1::2",    // two compressed runs
        "1:::2",             // triple colon
        ":1::2",             // single leading colon
        "1::2:",             // single trailing colon
        "12345::1",          // group longer than four digits
        "1:2:3:4:5:6:7",     // seven pieces without "::"
        "1:2:3:4:5:6:7:8:9", // nine pieces without "::"
        "1:2:3:4:5:6:7:8::", // ten pieces
        "::1:2:3:4:5:6:7:8", // ten pieces
        "::ffff:192.0.2.1",  // dotted IPv4 tail
        "::ffff:1.2",        // short dotted tail
        "fe80::1%eth0",      // zone
        "fe80::%1",          // zone alone
        "[::1]",             // brackets
        "g::1",              // not hexadecimal
        "-1::1",             // sign
        "+1::1",             // sign
        "0x1::1",            // prefix
        "$1::1",             // prefix
        "1.2.3.4:69",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        TIPv6Bytes bytes{};
        EXPECT_FALSE(TryParseIPv6(text, bytes));
    }
}

// A colon selects IPv6 even when dots are also present, and otherwise a dot selects IPv4.
// Malformed text of either family still returns true, gives that family's zero address and leaves
// the error string untouched.
TEST(TIPAddrParse, ChoosesTheFamilyByItsSeparators) {
    struct Case {
        const char* text;
        TIPAddr expected;
    } cases[] = {
        {"10.0.0.1", V4(10, 0, 0, 1)},
        {"::1", V6({0, 0, 0, 0, 0, 0, 0, 1})},
        // Malformed texts of either family quietly give that family's zero address.
        {"1.2.3", IPv4ZeroAddr},
        {"a.b.c.d", IPv4ZeroAddr},
        {"1.2.3.4:69", IPv6ZeroAddr},
        {"::ffff:192.0.2.1", IPv6ZeroAddr},
        {":", IPv6ZeroAddr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error = "untouched";
        // Starts from a non-zero IPv4 address, so the checks see that the result is really
        // written.
        TIPAddr addr = V4(9, 9, 9, 9);
        ASSERT_TRUE(TIPAddr::Parse(c.text, addr, &error));
        EXPECT_EQ(addr.AddrType, c.expected.AddrType);
        EXPECT_EQ(addr.Bytes, c.expected.Bytes);
        EXPECT_EQ(error, "untouched");
    }
}

// Text with neither a dot nor a colon is the only case where Parse returns false. The empty text
// is one such case, and the message quotes the text.
TEST(TIPAddrParse, TextWithoutColonOrDotFailsWithTheConversionMessage) {
    const char* cases[] = {"localhost", "", "1234", "fe80"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::string error;
        TIPAddr addr = V4(9, 9, 9, 9);
        EXPECT_FALSE(TIPAddr::Parse(text, addr, &error));
        EXPECT_EQ(error, std::string("Unrecoginised IP address format (") + text + ")");
    }
    TIPAddr addr;
    EXPECT_FALSE(TIPAddr::Parse("localhost", addr)); // the message is optional
}

TEST(TIPAddr, ConstructionsKeepNetworkOrderAndZeroTheUnusedBytes) {
    TIPAddr fromText = Parsed("192.0.2.1");
    EXPECT_EQ(fromText.AddrType, atIPv4);
    const std::uint8_t expected[4] = {192, 0, 2, 1};
    std::uint32_t networkOrder = 0;
    // memcpy puts the four octets into the integer in memory order. That is the network-order
    // value V4() must return, whatever the host's byte order.
    std::memcpy(&networkOrder, expected, 4);
    EXPECT_EQ(fromText.V4(), networkOrder);
    // Bytes 4 to 15 must be zero for an IPv4 record.
    for (std::size_t i = 4; i < 16; ++i)
        EXPECT_EQ(fromText.Bytes[i], 0) << i;

    const TIPAddr fromValue = TIPAddr::FromIPv4(networkOrder);
    EXPECT_TRUE(Equals(fromValue, fromText));
    EXPECT_EQ(fromValue, fromText); // bytewise, so the padding must be zero too

    // Reusing a record that held an IPv6 address must not leave its tail behind.
    TIPAddr reused = Parsed("ffff::ffff");
    ASSERT_TRUE(TIPAddr::Parse("1.2.3.4", reused));
    EXPECT_EQ(reused, V4(1, 2, 3, 4));
}

// Only lengths four and sixteen are accepted. Lengths around them fail, and the message starts
// with the format-error prefix.
TEST(TIPAddr, FromBytesAcceptsOnlyFourOrSixteenBytes) {
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{15}, std::size_t{17}}) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> bytes(length, 1);
        TIPAddr addr;
        std::string error;
        EXPECT_FALSE(TIPAddr::FromBytes(bytes, addr, &error));
        EXPECT_EQ(error.rfind("Unrecoginised IP address format (", 0), 0u) << error;
    }
    TIPAddr addr;
    ASSERT_TRUE(TIPAddr::FromBytes(Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), addr));
    EXPECT_EQ(addr.AddrType, atIPv6);
    EXPECT_EQ(addr.V6(), Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
}

// Unparsable text gives the zero address of the family that was asked for, not an error.
TEST(StrToIP, FallsBackToTheFamilyZeroAddress) {
    EXPECT_EQ(StrToIPv4("10.1.2.3"), V4(10, 1, 2, 3));
    EXPECT_EQ(StrToIPv4("10.1.2"), IPv4ZeroAddr);
    EXPECT_EQ(StrToIPv6("::2"), V6({0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(StrToIPv6("::g"), IPv6ZeroAddr);
    EXPECT_EQ(IPv4ZeroAddr.AddrType, atIPv4);
    EXPECT_EQ(IPv6ZeroAddr.AddrType, atIPv6);
}

TEST(TIPAddrQueries, IsZeroPerFamily) {
    EXPECT_TRUE(IsZero(IPv4ZeroAddr));
    EXPECT_TRUE(IsZero(IPv6ZeroAddr));
    EXPECT_FALSE(IsZero(V4(0, 0, 0, 1)));
    EXPECT_FALSE(IsZero(V6({0, 0, 0, 0, 0, 0, 0, 1})));
    // A first group of 0x100 sets byte 0 to 1 and leaves the rest zero, so the leading byte is
    // checked as well.
    EXPECT_FALSE(IsZero(V6({0x100, 0, 0, 0, 0, 0, 0, 0})));
}

// Equals needs the same family and the same bytes. GreaterThan compares within a family as
// unsigned big-endian numbers, and any IPv6 address is greater than any IPv4 one. So the IPv6 zero
// address beats the top IPv4 address, and two zero addresses of different families are not equal.
TEST(TIPAddrQueries, ComparisonsWithinAndAcrossFamilies) {
    const TIPAddr v4Max = V4(255, 255, 255, 255);
    const TIPAddr v6Zero = IPv6ZeroAddr;
    struct Case {
        const char* name;
        TIPAddr a, b;
        bool equals, greater;
    } cases[] = {
        {"same v4", V4(10, 0, 0, 1), V4(10, 0, 0, 1), true, false},
        {"v4 last octet", V4(10, 0, 0, 2), V4(10, 0, 0, 1), false, true},
        {"v4 first octet outweighs the rest", V4(11, 0, 0, 0), V4(10, 255, 255, 255), false, true},
        {"v4 unsigned", V4(128, 0, 0, 0), V4(127, 255, 255, 255), false, true},
        {"v4 smaller", V4(10, 0, 0, 1), V4(10, 0, 0, 2), false, false},
        {"v6 high half decides", V6({1, 0, 0, 0, 0, 0, 0, 0}),
         V6({0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), false, true},
        {"v6 low half", V6({0, 0, 0, 0, 1, 0, 0, 0}), V6({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}), false,
         true},
        {"v6 unsigned top bit", V6({0x8000, 0, 0, 0, 0, 0, 0, 0}), V6({0x7fff, 0, 0, 0, 0, 0, 0, 0}), false,
         true},
        {"v6 last byte", V6({0, 0, 0, 0, 0, 0, 0, 1}), V6({0, 0, 0, 0, 0, 0, 0, 0}), false, true},
        {"v6 equal", V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), Parsed("2001:db8::1"), true, false},
        {"v4 max vs v6 zero", v4Max, v6Zero, false, false},
        {"v6 zero vs v4 max", v6Zero, v4Max, false, true},
        {"zero addresses of both families", IPv4ZeroAddr, IPv6ZeroAddr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Equals(c.a, c.b), c.equals);
        EXPECT_EQ(Equals(c.b, c.a), c.equals);
        EXPECT_EQ(GreaterThan(c.a, c.b), c.greater);
        // The reverse is checked only for greater pairs. For a smaller pair it would be true, and
        // for an equal pair it is already covered by the case with the same flag.
        if (c.greater) {
            EXPECT_FALSE(GreaterThan(c.b, c.a));
        }
    }
}

// InRange holds when low <= a <= high and all three share a family. Mixed families give false even
// when a lies between the ends. fe80::1:0 is above fe80::ffff because its seventh group is 1.
TEST(TIPAddrQueries, InRangeIsInclusiveAndSameFamilyOnly) {
    const TIPAddr low = V4(10, 0, 0, 5);
    const TIPAddr high = V4(10, 0, 0, 20);
    const TIPAddr v6Low = IPv6ZeroAddr;
    const TIPAddr v6High = V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    struct Case {
        const char* name;
        TIPAddr a, low, high;
        bool inRange;
    } cases[] = {
        {"low end", low, low, high, true},
        {"high end", high, low, high, true},
        {"inside", V4(10, 0, 0, 9), low, high, true},
        {"below", V4(10, 0, 0, 4), low, high, false},
        {"above", V4(10, 0, 0, 21), low, high, false},
        {"single point", low, low, low, true},
        {"reversed ends contain nothing", V4(10, 0, 0, 9), high, low, false},
        {"v4 against v6 ends", V4(10, 0, 0, 9), v6Low, v6High, false},
        {"v6 against v4 ends", IPv6ZeroAddr, IPv4ZeroAddr, V4(255, 255, 255, 255), false},
        {"mixed ends", V4(10, 0, 0, 9), low, v6High, false},
        {"v6 inside", Parsed("fe80::1"), Parsed("fe80::"), Parsed("fe80::ffff"), true},
        {"v6 low half above", Parsed("fe80::1:0"), Parsed("fe80::"), Parsed("fe80::ffff"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InRange(c.a, c.low, c.high), c.inRange);
    }
}

// The wanted soft limit is 10240. A lower hard limit is used as it is, and any hard limit at or
// above 10240, infinity included, gives 10240. For example, 10241 gives 10240.
TEST(OpenFileLimit, SoftLimitIsTheSmallerOfHardAndWanted) {
    struct Case {
        std::uint64_t hard, soft;
    } cases[] = {
        {256, 256}, {10239, 10239}, {10240, 10240}, {10241, 10240}, {1048576, 10240}, {RLIM_INFINITY, 10240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hard);
        EXPECT_EQ(OpenFileSoftLimitFor(c.hard), c.soft);
    }
}

// The count is (limit − in use − ReservedDescriptors) / DescriptorsPerTransfer, rounded down, and
// never below one. With 5 allowed and 10 in use it is still 1, not a wrapped-around count. The
// infinity case shows the arithmetic runs on the full 64-bit limit.
TEST(OpenFileLimit, TransfersFitBesideWhatIsOpenAndAReserve) {
    struct Case {
        std::uint64_t limit, inUse;
        std::int64_t transfers;
    } cases[] = {
        {64, 9, (64 - 9 - ReservedDescriptors) / DescriptorsPerTransfer},
        {10240, 12, (10240 - 12 - ReservedDescriptors) / DescriptorsPerTransfer},
        {ReservedDescriptors + 10 + DescriptorsPerTransfer, 10, 1},
        // Too few for even one: one all the same, so that a server that started can serve.
        {20, 10, 1},
        {5, 10, 1},
        {RLIM_INFINITY, 10,
         static_cast<std::int64_t>((RLIM_INFINITY - 10 - ReservedDescriptors) / DescriptorsPerTransfer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " with " + std::to_string(c.inUse) + " in use");
        EXPECT_EQ(TransfersWithinOpenFiles(c.limit, c.inUse), c.transfers);
    }
}

TEST(OpenFileLimit, OpenDescriptorsAreCounted) {
    const std::uint64_t before = OpenDescriptorCount();
    // Standard input, output and error give at least three open descriptors.
    ASSERT_GE(before, 3u);
    {
        // The count rises by exactly one while this descriptor is open, and falls back when
        // UniqueFd closes it at the end of the block.
        const UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// A target below the current soft limit changes nothing. A target above the hard limit stops at
// the hard limit and never lifts it. The original limits are put back at the end.
TEST(OpenFileLimit, RaiseToWhatTransfersNeedStaysWithinTheHardLimitAndNeverLowers) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const auto softNow = [] {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now;
    };
    RaiseOpenFileLimitTo(before.rlim_cur - 1);
    EXPECT_EQ(softNow().rlim_cur, before.rlim_cur);
    RaiseOpenFileLimitTo(RLIM_INFINITY - 1);
    EXPECT_EQ(softNow().rlim_cur, before.rlim_max);
    EXPECT_EQ(softNow().rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// RaiseOpenFileLimit sets the soft limit to what OpenFileSoftLimitFor gives for the current hard
// limit, and leaves the hard limit unchanged.
TEST(OpenFileLimit, RaiseSetsSoftAndKeepsHard) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(after.rlim_cur, OpenFileSoftLimitFor(before.rlim_max));
}
