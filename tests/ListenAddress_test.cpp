/*
 * Tests ParseListenAddress. It accepts only a numeric dotted IPv4 address, or a bracketed IPv6
 * address, followed by a colon and a decimal port. It gives an empty optional for anything else.
 * Text() writes a parsed address back in the same form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/ListenAddress.h"

namespace tarnvale {
namespace {

// The port may be 0 through 65535 and may have leading zeros, as "09469" gives 9469. An
// IPv4-mapped address inside brackets counts as IPv6.
TEST(ListenAddress, ReadsNumericAddressesWithAPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        bool ipv6;
    };
    const Case cases[] = {
        {"127.0.0.1:9469", "127.0.0.1", 9469, false},
        {"0.0.0.0:0", "0.0.0.0", 0, false},
        {"192.0.2.10:65535", "192.0.2.10", 65535, false},
        {"[::1]:9469", "::1", 9469, true},
        {"[::]:80", "::", 80, true},
        {"[2001:db8::7]:09469", "2001:db8::7", 9469, true},
        {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<TListenAddress> address = ParseListenAddress(c.text);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->Host, c.host);
        EXPECT_EQ(address->Port, c.port);
        EXPECT_EQ(address->IPv6, c.ipv6);
    }
}

// Refused: a missing host or port, host names, unbracketed or unclosed IPv6, IPv4 in brackets,
// ports above 65535, a signed or space-padded port, surrounding spaces, an out-of-range or
// shortened IPv4 address, a zone index and a scheme prefix.
TEST(ListenAddress, RefusesWhatIsNoNumericAddressAndPort) {
    for (const char* text : {"",
                             "127.0.0.1",
                             "127.0.0.1:",
                             ":9469",
                             "localhost:9469",
                             "::1:9469",
                             "::1",
                             "[::1]",
                             "[::1]9469",
                             "[::1]:",
                             "[127.0.0.1]:9469",
                             "[::1:9469",
                             "127.0.0.1:65536",
                             "127.0.0.1:123456",
                             "127.0.0.1:-1",
                             "127.0.0.1:+80",
                             "127.0.0.1: 80",
                             " 127.0.0.1:80",
                             "127.0.0.1:80 ",
                             "127.0.0.256:80",
                             "127.1:80",
                             "[fe80::1%eth0]:80",
                             "http://127.0.0.1:80"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseListenAddress(text).has_value());
    }
}

TEST(ListenAddress, WritesBackWhatItRead) {
    // Only inputs without leading zeros in the port are used, and each comes back unchanged,
    // brackets included.
    for (const char* text : {"127.0.0.1:9469", "[::1]:9469", "[2001:db8::7]:0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseListenAddress(text)->Text(), text);
    }
}

} // namespace
} // namespace tarnvale
