/*
 * Parses IPv4 and IPv6 text into TIPAddr records and compares them as unsigned big-endian
 * integers. IPv4 text first goes through an in-place reader for plain dotted decimal. Only other
 * spellings reach the general reader, which strips white space, splits on dots and converts each
 * octet with TryStrToInt. IPv6 text is stripped, shape-checked and split on colons, and its groups
 * are stored in order, with those after "::" placed from the end. Each result starts from a zeroed
 * record, so bytes outside the active address stay zero.
 */
#include "net/NetUtil.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/Format.h"
#include "common/base/IntParse.h"

namespace tarnvale {

namespace {

// Parse fills the placeholder with the text, FromBytes with the byte count, such as "3 bytes".
constexpr std::string_view UnrecognisedFormat = "Unrecoginised IP address format (%s)";

bool IsWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Empty pieces are kept: "1::" splits into "1", "" and "".
std::vector<std::string_view> SplitAll(std::string_view text, char separator) {
    // Always yields at least one piece: an empty text gives a single empty piece, and "a.b" gives
    // two.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool TryParseOctet(std::string_view piece, std::uint8_t& octet) {
    std::int32_t value = 0;
    // Values outside 0..255 are refused, and octet is left untouched on failure.
    if (!TryStrToInt(piece, value) || value < 0 || value > 255)
        return false;
    octet = static_cast<std::uint8_t>(value);
    return true;
}

// A group must be plain hex digits; going through the "$" form of the shared integer conversion keeps
// the accepted spelling identical to the rest of the program while refusing signs and other prefixes.
bool TryParseGroup(std::string_view piece, std::uint16_t& group) {
    // Five or more characters are refused before conversion, so "00001" fails even though its
    // value fits.
    if (piece.empty() || piece.size() > 4)
        return false;
    std::string text = "$";
    text.append(piece);
    std::int32_t value = 0;
    if (!TryStrToInt(text, value) || value < 0 || value > 0xFFFF)
        return false;
    group = static_cast<std::uint16_t>(value);
    return true;
}

void StoreGroup(TIPv6Bytes& bytes, int group, std::uint16_t value) {
    // Group g goes to bytes 2g and 2g+1, high byte first: group 3 holding 0x1234 sets bytes[6] =
    // 0x12 and bytes[7] = 0x34.
    bytes[static_cast<std::size_t>(group) * 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[static_cast<std::size_t>(group) * 2 + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

bool HasValidIPv6Shape(std::string_view text) {
    if (text.size() < 2 || text.find(':') == std::string_view::npos ||
        text.find(":::") != std::string_view::npos)
        return false;
    // A single leading or trailing colon is refused ("`:1`", "`1:`"), while "::1" and "1::" pass
    // on to the rest of the parse.
    if (text.front() == ':' && text[1] != ':')
        return false;
    if (text.back() == ':' && text[text.size() - 2] != ':')
        return false;
    return true;
}

// The groups after "::" are filled from the last group backwards, so the run of zeros ends up in the
// middle wherever the "::" stood.
bool FillGroupsFromEnd(const std::vector<std::string_view>& pieces, std::size_t firstEmpty,
                       TIPv6Bytes& bytes) {
    int group = 7;
    // Example "1::2": pieces are "1", "" and "2", firstEmpty is 1, and "2" goes to group 7. For
    // "1::" the last piece is empty, so nothing is filled. A negative group means more than eight
    // groups, which fails.
    for (std::size_t i = pieces.size() - 1; i > firstEmpty && !pieces[i].empty(); --i) {
        std::uint16_t value = 0;
        if (group < 0 || !TryParseGroup(pieces[i], value))
            return false;
        StoreGroup(bytes, group--, value);
    }
    return true;
}

std::uint32_t LoadBigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint64_t LoadBigEndian64(const std::uint8_t* bytes) {
    return (std::uint64_t{LoadBigEndian32(bytes)} << 32) | LoadBigEndian32(bytes + 4);
}

// -1, 0 or 1 for two addresses of the same family.
int CompareSameFamily(const TIPAddr& a, const TIPAddr& b) {
    // Both addresses must share a family. The IPv6 branch compares the high 64 bits and then the
    // low 64 bits, which gives the order of the 128-bit value.
    if (a.AddrType == atIPv4) {
        const std::uint32_t x = LoadBigEndian32(a.Bytes.data());
        const std::uint32_t y = LoadBigEndian32(b.Bytes.data());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const std::uint64_t xHigh = LoadBigEndian64(a.Bytes.data());
    const std::uint64_t yHigh = LoadBigEndian64(b.Bytes.data());
    if (xHigh != yHigh)
        return xHigh < yHigh ? -1 : 1;
    const std::uint64_t xLow = LoadBigEndian64(a.Bytes.data() + 8);
    const std::uint64_t yLow = LoadBigEndian64(b.Bytes.data() + 8);
    return xLow < yLow ? -1 : (xLow > yLow ? 1 : 0);
}

bool IsAllZero(const TIPAddr& a, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (a.Bytes[i] != 0)
            return false;
    }
    return true;
}

} // namespace

std::uint32_t TIPAddr::V4() const {
    std::uint32_t value = 0;
    std::memcpy(&value, Bytes.data(), sizeof value);
    return value;
}

bool TIPAddr::Parse(std::string_view text, TIPAddr& out, std::string* error) {
    out = TIPAddr{};
    if (text.find(':') != std::string_view::npos) {
        out = StrToIPv6(text);
        return true;
    }
    if (text.find('.') != std::string_view::npos) {
        out = StrToIPv4(text);
        return true;
    }
    if (error)
        *error = Format(UnrecognisedFormat, text);
    return false;
}

bool TIPAddr::FromBytes(std::span<const std::uint8_t> bytes, TIPAddr& out, std::string* error) {
    // The reset keeps bytes 4..15 zero for a four-byte input.
    out = TIPAddr{};
    if (bytes.size() != 4 && bytes.size() != 16) {
        if (error)
            *error = Format(UnrecognisedFormat, Format("%u bytes", bytes.size()));
        return false;
    }
    out.AddrType = bytes.size() == 4 ? atIPv4 : atIPv6;
    std::memcpy(out.Bytes.data(), bytes.data(), bytes.size());
    return true;
}

TIPAddr TIPAddr::FromIPv4(std::uint32_t networkOrderValue) {
    TIPAddr addr;
    addr.AddrType = atIPv4;
    std::memcpy(addr.Bytes.data(), &networkOrderValue, sizeof networkOrderValue);
    return addr;
}

std::string RemoveWhitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (!IsWhitespace(c))
            result.push_back(c);
    }
    return result;
}

namespace {

// The form in which the kernel's addresses are written (every client's, once per request): four
// runs of decimal digits and three dots, nothing else. Read in place; plain is false for any other
// form, which the general reading below takes (blanks, signs, other radixes).
bool TryParseDottedDecimal(std::string_view text, TIPv4Bytes& bytes, bool& plain) {
    // Digits and dots alone decide the form: such a text is settled here and never reaches the
    // general reader.
    plain = std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!plain)
        return false;
    TIPv4Bytes parsed{};
    std::size_t piece = 0;
    std::size_t digits = 0;
    unsigned value = 0;
    // The loop runs one index past the end so that the last piece is closed just as a dot closes
    // the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Checking after each digit keeps long runs from overflowing: "256" fails at its third
            // digit.
            if (value > 255)
                return false;
            ++digits;
            continue;
        }
        // An empty piece ("1..2.3", ".1.2.3", "1.2.3.") or a fifth piece fails.
        if (digits == 0 || piece == 4)
            return false;
        parsed[piece++] = static_cast<std::uint8_t>(value);
        digits = 0;
        value = 0;
    }
    if (piece != 4)
        return false;
    bytes = parsed;
    return true;
}

} // namespace

bool TryParseIPv4(std::string_view text, TIPv4Bytes& bytes) {
    bool plain = false;
    const bool dotted = TryParseDottedDecimal(text, bytes, plain);
    // A plain text's result is final: "1.2.3" fails here without a second reading.
    if (plain)
        return dotted;
    const std::string compact = RemoveWhitespace(text);
    const std::vector<std::string_view> pieces = SplitAll(compact, '.');
    if (pieces.size() != 4)
        return false;
    TIPv4Bytes parsed{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!TryParseOctet(pieces[i], parsed[i]))
            return false;
    }
    bytes = parsed;
    return true;
}

bool TryParseIPv6(std::string_view text, TIPv6Bytes& bytes) {
    const std::string compact = RemoveWhitespace(text);
    if (!HasValidIPv6Shape(compact))
        return false;
    const std::size_t doubleColon = compact.find("::");
    const bool compressed = doubleColon != std::string::npos;
    // A second "::" makes the position of the zero run ambiguous, so it is refused.
    if (compressed && compact.find("::", doubleColon + 2) != std::string::npos)
        return false;

    const std::vector<std::string_view> pieces = SplitAll(compact, ':');
    // "::" at either end yields two empty pieces, so a compressed text may split into nine:
    // "::1:2:3:4:5:6:7" does.
    if (pieces.empty() || (!compressed && pieces.size() != 8) || (compressed && pieces.size() > 9))
        return false;

    TIPv6Bytes parsed{};
    int group = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The first empty piece hands the rest to FillGroupsFromEnd. The groups in between stay
        // zero from the initialised array.
        if (pieces[i].empty()) {
            if (!compressed || !FillGroupsFromEnd(pieces, i, parsed))
                return false;
            break;
        }
        std::uint16_t value = 0;
        // A ninth leading group fails instead of writing past the array.
        if (group > 7 || !TryParseGroup(pieces[i], value))
            return false;
        StoreGroup(parsed, group++, value);
    }
    bytes = parsed;
    return true;
}

TIPAddr StrToIPv4(std::string_view text) {
    TIPv4Bytes bytes{};
    if (!TryParseIPv4(text, bytes))
        return IPv4ZeroAddr;
    TIPAddr addr;
    // A four-byte span always has an accepted length, so the result is not checked.
    TIPAddr::FromBytes(bytes, addr);
    return addr;
}

TIPAddr StrToIPv6(std::string_view text) {
    TIPv6Bytes bytes{};
    if (!TryParseIPv6(text, bytes))
        return IPv6ZeroAddr;
    TIPAddr addr;
    TIPAddr::FromBytes(bytes, addr);
    return addr;
}

bool IsZero(const TIPAddr& a) {
    // Only the family's own bytes are tested.
    return IsAllZero(a, a.AddrType == atIPv4 ? 4 : 16);
}

bool Equals(const TIPAddr& a, const TIPAddr& b) {
    return a.AddrType == b.AddrType && CompareSameFamily(a, b) == 0;
}

bool GreaterThan(const TIPAddr& a, const TIPAddr& b) {
    if (a.AddrType != b.AddrType)
        return a.AddrType == atIPv6;
    return CompareSameFamily(a, b) > 0;
}

bool InRange(const TIPAddr& a, const TIPAddr& low, const TIPAddr& high) {
    if (a.AddrType != low.AddrType || a.AddrType != high.AddrType)
        return false;
    // Both bounds are inclusive.
    return CompareSameFamily(low, a) <= 0 && CompareSameFamily(a, high) <= 0;
}

} // namespace tarnvale
