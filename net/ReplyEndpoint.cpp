#include "net/ReplyEndpoint.h"

#include <cerrno>
#include <random>

#include "common/Settings.h"

namespace tarnvale {

namespace {

bool IsIPv6Text(const std::string& address) {
    return address.find(':') != std::string::npos;
}

// Ports that another endpoint holds, or that this process may not bind, are simply skipped.
bool PortUnavailable(int error) {
    return error == EADDRINUSE || error == EACCES;
}

std::uint16_t RandomPortIn(const TPortRange& range) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(range.First, range.Last);
    return static_cast<std::uint16_t>(pick(generator));
}

} // namespace

TPortRange TransferPortRange(const TSettings& settings) {
    if (!settings.HasPortRange())
        return {};
    return {settings.PortRangeStart, settings.PortRangeEnd};
}

TReplyEndpoint OpenReplyEndpoint(TUDPBlockSocket& socket, const std::string& localAddress,
                                 const std::string& clientAddress, std::uint16_t clientPort,
                                 const TPortRange& range) {
    const bool ipv6 = IsIPv6Text(clientAddress);
    socket.SelectFamily(ipv6 ? TAddrFamily::IPv6 : TAddrFamily::IPv4);
    const std::string wildcard = ipv6 ? "::" : "0.0.0.0";
    // An address of the other family (a request that reached an IPv6 endpoint as a mapped IPv4
    // address, say) cannot be bound for this client; the routing table then chooses.
    std::string local = localAddress.empty() || IsIPv6Text(localAddress) != ipv6 ? wildcard : localAddress;

    // Binds the port, falling back to the wildcard once when the address itself cannot be bound.
    auto bind = [&](std::uint16_t port) {
        const std::string portText = std::to_string(port);
        if (socket.BindTo(local, portText))
            return true;
        if (local == wildcard || PortUnavailable(socket.LastError()))
            return false;
        local = wildcard;
        return socket.BindTo(local, portText);
    };

    if (range.Empty()) {
        if (!bind(0))
            return TReplyEndpoint::Failed;
    } else {
        const unsigned size = static_cast<unsigned>(range.Last) - range.First + 1;
        const std::uint16_t start = RandomPortIn(range);
        bool bound = false;
        for (unsigned step = 0; step < size && !bound; ++step) {
            const auto port = static_cast<std::uint16_t>(range.First + (start - range.First + step) % size);
            bound = bind(port);
            if (!bound && !PortUnavailable(socket.LastError()))
                return TReplyEndpoint::Failed;
        }
        if (!bound)
            return TReplyEndpoint::RangeExhausted;
    }
    return socket.SetPeer(clientAddress, std::to_string(clientPort)) ? TReplyEndpoint::Ready
                                                                     : TReplyEndpoint::Failed;
}

} // namespace tarnvale
