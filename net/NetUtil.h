#pragma once
// IPv4 and IPv6 address values, their text parsers and the numeric comparisons that access rules
// are built on. Addresses compare as unsigned big-endian integers; there is no conversion back to text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnvale {

enum TAddrType : std::uint8_t {
    atIPv4 = 0,
    atIPv6 = 1,
};

using TIPv4Bytes = std::array<std::uint8_t, 4>;
using TIPv6Bytes = std::array<std::uint8_t, 16>;

// A plain value. The address bytes are kept in network order; an IPv4 address occupies the first four
// bytes, and every byte outside the active value is zero, so whole records can be compared bytewise.
struct TIPAddr {
    TAddrType AddrType = atIPv4;
    TIPv6Bytes Bytes{};

    // The IPv4 value with its bytes in network order (first octet first in memory).
    std::uint32_t V4() const;
    const TIPv6Bytes& V6() const { return Bytes; }

    // A text containing ":" gives an IPv6 address, otherwise one containing "." an IPv4 address; a
    // malformed text of either kind gives that family's zero address and still succeeds. Only a text
    // with neither character fails, with "Unrecoginised IP address format (<text>)" in *error.
    static bool Parse(std::string_view text, TIPAddr& out, std::string* error = nullptr);
    // Four bytes give an IPv4 address, sixteen an IPv6 address; any other length fails.
    static bool FromBytes(std::span<const std::uint8_t> bytes, TIPAddr& out, std::string* error = nullptr);
    static TIPAddr FromIPv4(std::uint32_t networkOrderValue);

    friend bool operator==(const TIPAddr&, const TIPAddr&) = default;
};

inline constexpr TIPAddr IPv4ZeroAddr{atIPv4, {}};
inline constexpr TIPAddr IPv6ZeroAddr{atIPv6, {}};

// Removes space, tab, line feed, vertical tab, form feed and carriage return from anywhere in the text.
std::string RemoveWhitespace(std::string_view text);

// Four dot-separated integers 0..255 (decimal or with a radix prefix); white space anywhere is ignored.
bool TryParseIPv4(std::string_view text, TIPv4Bytes& bytes);
// Eight groups of 1 to 4 hex digits, at most one "::"; no dotted tails, zones or brackets.
bool TryParseIPv6(std::string_view text, TIPv6Bytes& bytes);

// The parsed address, or the family's zero address when the text does not parse.
TIPAddr StrToIPv4(std::string_view text);
TIPAddr StrToIPv6(std::string_view text);

bool IsZero(const TIPAddr& a);
// Same family and same address; addresses of different families are never equal.
bool Equals(const TIPAddr& a, const TIPAddr& b);
// Numeric order within a family; every IPv6 address counts as greater than every IPv4 address.
bool GreaterThan(const TIPAddr& a, const TIPAddr& b);
// low <= a <= high, and false unless all three have the same family.
bool InRange(const TIPAddr& a, const TIPAddr& low, const TIPAddr& high);

} // namespace tarnvale
