#include "net/ReplyEndpoint.h"

#include <cerrno>
#include <random>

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

// Binds the socket's local end for a client of one family.
class TLocalBinding {
public:
    TLocalBinding(TUDPBlockSocket& socket, const std::string& localAddress, const std::string& clientAddress)
        : socket_(socket), ipv6_(IsIPv6Text(clientAddress)), wildcard_(ipv6_ ? "::" : "0.0.0.0") {
        socket_.SelectFamily(ipv6_ ? TAddrFamily::IPv6 : TAddrFamily::IPv4);
        // An address of the other family (a request that reached an IPv6 endpoint as a mapped IPv4
        // address, say) cannot be bound for this client; the routing table then chooses.
        local_ = localAddress.empty() || IsIPv6Text(localAddress) != ipv6_ ? wildcard_ : localAddress;
    }

    // Binds the port, falling back to the wildcard once when the address itself cannot be bound.
    bool Bind(std::uint16_t port) {
        const std::string portText = std::to_string(port);
        if (socket_.BindTo(local_, portText))
            return true;
        if (local_ == wildcard_ || PortUnavailable(socket_.LastError()))
            return false;
        local_ = wildcard_;
        return socket_.BindTo(local_, portText);
    }

private:
    TUDPBlockSocket& socket_;
    const bool ipv6_;
    const std::string wildcard_;
    std::string local_;
};

} // namespace

TReplyEndpoint OpenReplyEndpoint(TUDPBlockSocket& socket, const std::string& localAddress,
                                 const std::string& clientAddress, std::uint16_t clientPort,
                                 const TPortRange& range) {
    TLocalBinding local(socket, localAddress, clientAddress);
    auto bind = [&](std::uint16_t port) { return local.Bind(port); };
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

TReplyEndpoint OpenSharedPortEndpoint(TUDPBlockSocket& socket, const std::string& localAddress, std::uint16_t port,
                                      const std::string& clientAddress, std::uint16_t clientPort) {
    TLocalBinding local(socket, localAddress, clientAddress);
    if (!socket.SharePort() || !local.Bind(port) || !socket.SetPeer(clientAddress, std::to_string(clientPort)) ||
        !socket.ConnectToPeer())
        return TReplyEndpoint::Failed;
    return TReplyEndpoint::Ready;
}

} // namespace tarnvale
