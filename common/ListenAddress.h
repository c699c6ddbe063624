#pragma once
// An address and port to listen on, as an operator writes it: "127.0.0.1:9469" or "[::1]:9469".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale {

struct TListenAddress {
    std::string Host;       // numeric, without brackets
    std::uint16_t Port = 0; // 0: any free port
    bool IPv6 = false;

    // Written back as it is read: IPv6 addresses in brackets.
    std::string Text() const;
};

// Numeric addresses only: a name would have to be resolved at start, and could resolve to
// something other than what the operator meant to expose. Nothing when the text is no such value.
std::optional<TListenAddress> ParseListenAddress(std::string_view text);

} // namespace tarnvale
