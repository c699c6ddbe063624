/*
 * Implements the restricted printf of Format.h. AppendFormatArgs walks the format, copies each run
 * of literal text in one piece, and hands every recognised conversion, with its precision, to
 * AppendArg. AppendArg chooses text, integer or fixed-point output from the argument's kind and
 * the conversion letter. Arguments are used in order by a counter that goes on counting past the
 * last one, so surplus conversions write nothing. Fixed-point text comes from std::to_chars, which
 * ignores the locale.
 */
#include "common/base/Format.h"

#include <charconv>
#include <cmath>

namespace tarnvale {

void AppendFixed(std::string& out, double value, int decimals) {
    if (!std::isfinite(value)) {
        out += std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
        return;
    }
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // A value that doesn't fit the buffer, such as a huge number with hundreds of decimals, fails
    // with value_too_large and is written as "?".
    if (result.ec != std::errc()) {
        out += '?';
        return;
    }
    out.append(buffer, result.ptr);
}

std::string FormatFixed(double value, int decimals) {
    std::string text;
    AppendFixed(text, value, decimals);
    return text;
}

namespace {

void AppendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// %d, %u and %s give the same digits for an integer. A real gets one decimal under %s and is
// truncated toward zero under %d or %u: 3.14159 gives "3.1" and "3". Text ignores the conversion
// letter.
void AppendArg(std::string& out, const FormatArg& arg, char conversion, int decimals) {
    switch (arg.kind()) {
    case FormatArg::Kind::Text:
        out += arg.text();
        return;
    case FormatArg::Kind::Integer:
        if (conversion == 'f')
            AppendFixed(out, static_cast<double>(arg.integer()), decimals);
        else
            AppendInteger(out, arg.integer());
        return;
    case FormatArg::Kind::Real:
        if (conversion == 'f')
            AppendFixed(out, arg.real(), decimals);
        else if (conversion == 's')
            AppendFixed(out, arg.real(), 1);
        else
            AppendInteger(out, static_cast<std::int64_t>(arg.real()));
        return;
    }
}

} // namespace

std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t count) {
    std::string out;
    out.reserve(format.size() + 32);
    AppendFormatArgs(out, format, args, count);
    return out;
}

void AppendFormatArgs(std::string& out, std::string_view format, const FormatArg* args, std::size_t count) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%" that is the last character also comes here and is copied as literal text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            // The literal text up to the next conversion, in one piece.
            const std::size_t percent = format.find('%', i + 1);
            const std::size_t end = percent == std::string_view::npos ? format.size() : percent;
            out.append(format.substr(i, end - i));
            // Set to end - 1 so that the loop's ++i lands on the next "%".
            i = end - 1;
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        int decimals = 6;
        if (format[j] == '.') {
            std::size_t k = j + 1;
            int value = 0;
            // Digits are read only while the value is below 100, so the precision has at most
            // three digits. For "%.1234f" the value stops at 123, "4" becomes the conversion
            // letter, and that letter isn't recognised, so the whole "%.1234f" is copied
            // literally. "%.f" gives 0 decimals.
            while (k < format.size() && format[k] >= '0' && format[k] <= '9' && value < 100)
                value = value * 10 + (format[k++] - '0');
            decimals = value;
            j = k;
        }
        // A format that ends right after its precision, such as "%.2", is copied as it stands.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conversion = format[j];
        // An unknown letter, as in "%x", is copied with its "%" and uses no argument.
        if (conversion != 's' && conversion != 'd' && conversion != 'u' && conversion != 'f') {
            out.append(format.substr(i, j - i + 1));
            i = j;
            continue;
        }
        if (next < count)
            AppendArg(out, args[next], conversion, decimals);
        // The counter advances even past the last argument, so each later conversion is skipped as
        // well.
        ++next;
        i = j;
    }
}

} // namespace tarnvale
