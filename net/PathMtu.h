#pragma once
// What the kernel knows about the path to a peer: the MTU of the route to it, including a path MTU
// it has learnt since.

#include <string>

namespace tarnvale {

struct TPathMtu {
    int Mtu = 0;       // 0 when the route or its MTU cannot be learnt
    bool IPv6 = false; // the datagrams travel as IPv6 (an IPv4-mapped address travels as IPv4)
};

// Connects a throw-away UDP socket to the address (which selects the route and sends nothing) and
// reads its IP_MTU or IPV6_MTU.
TPathMtu RouteMtu(const std::string& address);

} // namespace tarnvale
