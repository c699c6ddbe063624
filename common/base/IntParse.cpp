/*
 * Converts text to signed integers with no tolerance for spaces or stray characters. TryStrToInt
 * reads an optional sign, then an optional radix prefix, then digits of that radix into a 64-bit
 * magnitude that is checked against a limit after every digit, and finally folds it into 32 bits.
 * TryStrToInt64Decimal does the same for decimal only. Both leave the output untouched when they
 * return false.
 */
#include "common/base/IntParse.h"

namespace tarnvale {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 99 is at least every radix in use, so any byte that is not a hex digit fails the caller's
    // radix test.
    return 99;
}

} // namespace

bool TryStrToInt(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned radix = 10;
    if (i < text.size()) {
        const char c = text[i];
        if (c == '$' || c == 'x' || c == 'X') {
            radix = 16;
            ++i;
        } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            radix = 16;
            i += 2;
        } else if (c == '%') {
            radix = 2;
            ++i;
        } else if (c == '&') {
            radix = 8;
            ++i;
        }
    }
    // Empty text, a lone sign, or a prefix with no digits after it ends up here.
    if (i >= text.size())
        return false;
    // Decimal numbers must fit the signed range; the other radixes may fill all 32 bits.
    const std::uint64_t limit = radix == 10 ? (negative ? 2147483648ULL : 2147483647ULL) : 4294967295ULL;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= static_cast<int>(radix))
            return false;
        magnitude = magnitude * radix + static_cast<unsigned>(digit);
        // Checking after each digit keeps the magnitude at most limit*16+15, so the 64-bit product
        // never wraps.
        if (magnitude > limit)
            return false;
    }
    // For example, "-1" gives 0-1, which wraps to 2^64-1; its low 32 bits are 0xFFFFFFFF, which
    // reads as -1. "-2147483648" gives 0x80000000, the 32-bit minimum.
    const std::uint32_t bits = static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
    value = static_cast<std::int32_t>(bits);
    return true;
}

bool TryStrToInt64Decimal(std::string_view text, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return false;
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // The check comes before the multiply: for "9223372036854775808", the last digit 8 finds
        // 922337203685477580 greater than (limit-8)/10 and fails.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

} // namespace tarnvale
