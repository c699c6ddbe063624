/*
 * Checks the integer parsers against tables of inputs. Each case runs with the output preset to a
 * sentinel, so a success must write the expected value and a failure must leave the output alone.
 * The 32-bit parser takes an optional sign, then an optional radix prefix, then digits with
 * nothing else around them. The 64-bit parser reads signed decimal only.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/base/IntParse.h"

using namespace tarnvale;

namespace {

// The output is preset to this before every call; finding it unchanged afterwards shows a failed
// parse wrote nothing.
constexpr std::int32_t kUntouched = 12345;

struct IntCase {
    const char* text;
    bool ok;
    std::int32_t value; // expected on success
};

} // namespace

// Decimal range is exactly that of int32: "-2147483648" parses but "2147483648" does not. Leading
// zeros are fine, and whitespace, a fraction, an exponent or a second sign fail.
TEST(TryStrToInt, DecimalSignsAndRange) {
    const IntCase cases[] = {
        {"0", true, 0},
        {"69", true, 69},
        {"+69", true, 69},
        {"-69", true, -69},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483648", true, INT32_MIN},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"--1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.5", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"1e3", false, 0},
        {"\xEF\xBC\x91", false, 0}, // a full-width digit is not a digit
    };
    for (const auto& c : cases) {
        // Many inputs share one test, so the input text labels any failure.
        SCOPED_TRACE(c.text);
        std::int32_t value = kUntouched;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok);
        // For failing cases the table's value is unused; the sentinel is expected instead.
        EXPECT_EQ(value, c.ok ? c.value : kUntouched);
    }
}

// The sign precedes the prefix. A prefixed number may use all 32 bits, read back as int32:
// "$FFFFFFFF" gives -1 and "$80000000" gives INT32_MIN. A 33rd bit fails, as with 33 binary ones
// or "&40000000000".
TEST(TryStrToInt, RadixPrefixes) {
    const IntCase cases[] = {
        // Hexadecimal: "$", "x", "0x" in either case, digits in either case.
        {"$1F", true, 31},
        {"$1f", true, 31},
        {"x10", true, 16},
        {"X10", true, 16},
        {"0x10", true, 16},
        {"0XfF", true, 255},
        {"-$10", true, -16},
        {"+0x10", true, 16},
        {"$7FFFFFFF", true, 2147483647},
        {"$FFFFFFFF", true, -1}, // all 32 bits may be used
        {"$80000000", true, INT32_MIN},
        {"$100000000", false, 0},
        {"$", false, 0},
        {"x", false, 0},
        {"0x", false, 0},
        {"-0x", false, 0},
        {"$G", false, 0},
        {"0x1g", false, 0},
        {"$$1", false, 0},
        {"0xx1", false, 0},
        {"00x1", false, 0}, // the prefix must come first
        // Binary.
        {"%101", true, 5},
        {"%2", false, 0},
        {"%", false, 0},
        {"%11111111111111111111111111111111", true, -1},
        {"%111111111111111111111111111111111", false, 0},
        // Octal.
        {"&17", true, 15},
        {"&8", false, 0},
        {"&", false, 0},
        {"&37777777777", true, -1},
        {"&40000000000", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t value = kUntouched;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : kUntouched);
    }
}

TEST(TryStrToInt, StopsAtTheViewsEnd) {
    // The text is a view into a longer buffer: digits beyond the view must not be read.
    const std::string buffer = "123456";
    std::int32_t value = 0;
    // The view is "123" cut from "123456"; getting 123 shows the parser stops at the view's
    // length.
    ASSERT_TRUE(TryStrToInt(std::string_view(buffer).substr(0, 3), value));
    EXPECT_EQ(value, 123);
}

// No radix prefixes here ("0x10" and "$10" fail), and the range is int64's, so a value just past
// INT64_MAX or below INT64_MIN fails.
TEST(TryStrToInt64Decimal, SignsRangeAndGarbage) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"512", true, 512},
        {"+512", true, 512},
        {"-1", true, -1},
        {"00065464", true, 65464},
        {"4294967296", true, 4294967296LL},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775808", true, INT64_MIN},
        {"-9223372036854775809", false, 0},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
        {"$10", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t value = kUntouched;
        EXPECT_EQ(TryStrToInt64Decimal(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : kUntouched);
    }
}
