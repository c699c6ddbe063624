#pragma once
// Byte-level text helpers shared by the parsers. Only ASCII has meaning here: UTF-8 and any other
// 8-bit content passes through untouched.

#include <string>
#include <string_view>

namespace tarnvale {

// A space or any control character: what every parser of this program trims.
constexpr bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

constexpr std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = LowerAscii(c);
    return result;
}

} // namespace tarnvale
