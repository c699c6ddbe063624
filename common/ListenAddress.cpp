#include "common/ListenAddress.h"

#include <arpa/inet.h>

namespace tarnvale {

namespace {

// Five digits at most keep the 32-bit sum from overflowing before the range check: "99999" is
// refused above 65535, and "0" is accepted.
std::optional<std::uint16_t> ParsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool IsNumericAddress(const std::string& host, bool ipv6) {
    unsigned char buffer[16];
    return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, host.c_str(), buffer) == 1;
}

} // namespace

std::string TListenAddress::Text() const {
    return (IPv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::optional<TListenAddress> ParseListenAddress(std::string_view text) {
    TListenAddress address;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Refuses "[::1]" with no port and "[::1]x80". "[::1]:" passes here but fails in ParsePort
        // on its empty port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address.Host = std::string(text.substr(1, close - 1));
        address.IPv6 = true;
        port = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets is ambiguous: its last group could be the port.
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        address.Host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const auto number = ParsePort(port);
    if (!number || !IsNumericAddress(address.Host, address.IPv6))
        return std::nullopt;
    address.Port = *number;
    return address;
}

} // namespace tarnvale
