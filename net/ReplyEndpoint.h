#pragma once
// The endpoint a reply to a client leaves from: a fresh UDP endpoint bound to the address the
// client's request was sent to and, when the operator configured one, to a port inside the transfer
// port range. Transfers and refusals both get theirs here, so that every answer a client sees comes
// from the address it talked to and through the ports a firewall was opened for.

#include <cstdint>
#include <string>

#include "net/UDPSocket.h"

namespace tarnvale {

// Inclusive; First == 0 means no range (any ephemeral port).
struct TPortRange {
    std::uint16_t First = 0;
    std::uint16_t Last = 0;

    bool Empty() const { return First == 0 || Last == 0 || First > Last; }
};

enum class TReplyEndpoint { Ready, RangeExhausted, Failed };

// Prepares socket (unopened) for answering clientAddress:clientPort: its family is the client's, it
// is bound to localAddress (the request's destination; empty or unusable, such as a link-local
// address without its interface, leaves the choice of source to the routing table) on a port of the
// range, tried from a random point so that concurrent transfers spread over it, and its peer is the
// client. Failed leaves the reason in the socket's LastError and LastErrorText.
TReplyEndpoint OpenReplyEndpoint(TUDPBlockSocket& socket, const std::string& localAddress,
                                 const std::string& clientAddress, std::uint16_t clientPort,
                                 const TPortRange& range);

// Prepares socket (unopened) for a transfer served from the listening port itself: bound to
// localAddress (as above; empty: the wildcard) and port, which it shares with the listener, and
// connected to the client, so that the kernel hands it that client's datagrams to the port while
// every other sender's still reach the listener. Between the bind and the connect the endpoint may
// receive a datagram meant for the listener: whoever reads it hands it on as a request.
TReplyEndpoint OpenSharedPortEndpoint(TUDPBlockSocket& socket, const std::string& localAddress, std::uint16_t port,
                                      const std::string& clientAddress, std::uint16_t clientPort);

} // namespace tarnvale
