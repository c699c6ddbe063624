/*
 * Asks the kernel for the MTU of the route to a textual address. A throw-away UDP socket is
 * connected to it and the family's MTU option is read. IPv4 text, IPv4-mapped IPv6 and plain IPv6
 * each choose the family, level and option they query.
 */
#include "net/PathMtu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/base/UniqueFd.h"

namespace tarnvale {

namespace {

int ConnectedMtu(int family, const sockaddr* peer, socklen_t length, int level, int option) {
    // Any failure of the socket, connect or getsockopt yields 0. UniqueFd closes the probe socket
    // on every path.
    UniqueFd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe || ::connect(probe.Get(), peer, length) != 0)
        return 0;
    int mtu = 0;
    socklen_t size = sizeof mtu;
    if (::getsockopt(probe.Get(), level, option, &mtu, &size) != 0)
        return 0;
    return mtu;
}

} // namespace

TPathMtu RouteMtu(const std::string& address) {
    TPathMtu result;
    // The port only has to be non-zero for connect; nothing is ever sent.
    constexpr std::uint16_t AnyPort = 9;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(AnyPort);
        peer.sin_addr = v4;
        result.Mtu = ConnectedMtu(AF_INET, reinterpret_cast<sockaddr*>(&peer), sizeof peer, IPPROTO_IP, IP_MTU);
        return result;
    }
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(AnyPort);
    // Text that is neither family returns Mtu 0 with IPv6 false.
    if (::inet_pton(AF_INET6, address.c_str(), &peer.sin6_addr) != 1)
        return result;
    if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
        // A dual-stack endpoint reaches this client over IPv4: ask the IPv4 route.
        sockaddr_in v4peer{};
        v4peer.sin_family = AF_INET;
        v4peer.sin_port = htons(AnyPort);
        // The IPv4 address is the last four bytes of the mapped form ::ffff:a.b.c.d.
        std::memcpy(&v4peer.sin_addr, &peer.sin6_addr.s6_addr[12], 4);
        result.Mtu =
            ConnectedMtu(AF_INET, reinterpret_cast<sockaddr*>(&v4peer), sizeof v4peer, IPPROTO_IP, IP_MTU);
        return result;
    }
    // IPv6 is set only on this path, where the datagrams really travel as IPv6.
    result.IPv6 = true;
    result.Mtu = ConnectedMtu(AF_INET6, reinterpret_cast<sockaddr*>(&peer), sizeof peer, IPPROTO_IPV6, IPV6_MTU);
    return result;
}

} // namespace tarnvale
