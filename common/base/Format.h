#pragma once
// printf-like formatting for run-time format strings (most come from the translation catalogue).
// Only "%s", "%d", "%u", "%.Nf" and "%%" are understood, arguments are typed, and a format that
// names more or other arguments than it receives cannot read out of bounds: a missing argument
// formats as nothing. Numbers always use "." as the decimal separator.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnvale {

class FormatArg {
public:
    enum class Kind { Text, Integer, Real };

    FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    FormatArg(T value) : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(value)) {}
    FormatArg(double value) : kind_(Kind::Real), real_(value) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t integer_ = 0;
    double real_ = 0;
};

std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t count);
void AppendFormatArgs(std::string& out, std::string_view format, const FormatArg* args, std::size_t count);

template <typename... Args> std::string Format(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgs(format, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return FormatArgs(format, list, sizeof...(Args));
    }
}

// Format's text appended to `out`, for a line composed in place.
template <typename... Args> void AppendFormat(std::string& out, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        AppendFormatArgs(out, format, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        AppendFormatArgs(out, format, list, sizeof...(Args));
    }
}

// Fixed-point text of a double with the given number of decimals, locale-independent.
std::string FormatFixed(double value, int decimals);
void AppendFixed(std::string& out, double value, int decimals);

} // namespace tarnvale
