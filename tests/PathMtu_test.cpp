// The MTU of the route to a peer, as the kernel reports it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/PathMtu.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

int LoopbackMtu() {
    return std::stoi(ReadFile("/sys/class/net/lo/mtu"));
}

TEST(PathMtu, RouteToLoopbackHasTheLoopbackMtu) {
    struct Case {
        const char* address;
        bool ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.0.0.5", false}, Case{"::1", true},
                          Case{"::ffff:127.0.0.1", false}}) {
        SCOPED_TRACE(c.address);
        const TPathMtu path = RouteMtu(c.address);
        // An IPv4 datagram is no longer than 65535 bytes, whatever the link's MTU.
        EXPECT_EQ(path.Mtu, c.ipv6 ? LoopbackMtu() : std::min(LoopbackMtu(), 65535));
        EXPECT_EQ(path.IPv6, c.ipv6) << "an IPv4-mapped address travels as IPv4";
    }
}

TEST(PathMtu, UnusableAddressGivesNoMtu) {
    for (const char* address : {"", "not an address", "127.0.0", "fe80::1%nosuchif"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(RouteMtu(address).Mtu, 0);
    }
}

} // namespace
} // namespace tarnvale::test
