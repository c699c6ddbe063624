#pragma once
// The one integer conversion used by the INI reader and the IP address and CIDR parsers.

#include <cstdint>
#include <string_view>

namespace tarnvale {

// A signed 32-bit number: an optional "+" or "-", then decimal digits, or a radix prefix followed by
// digits of that radix: "$", "x", "X", "0x" or "0X" for hexadecimal, "%" for binary, "&" for octal.
// Hexadecimal, binary and octal numbers may use all 32 bits (0xFFFFFFFF reads as -1). Anything else,
// including an empty text, surrounding spaces or a value that does not fit, fails.
bool TryStrToInt(std::string_view text, std::int32_t& value);

// A signed 64-bit decimal number with an optional sign, as TFTP option values are read.
bool TryStrToInt64Decimal(std::string_view text, std::int64_t& value);

} // namespace tarnvale
