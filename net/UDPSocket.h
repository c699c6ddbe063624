#pragma once
// One UDP endpoint (IPv4 or IPv6), watched for readiness by an event loop: its receives never
// wait, and its sends go out at once.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/UniqueFd.h"
#include "net/DatagramEndpoint.h"

namespace tarnvale {

enum class TAddrFamily { IPv4, IPv6 };

// The address and port of a socket address, as text and as a number; empty and 0 for other families.
std::string AddressText(const sockaddr_storage& address);
std::uint16_t AddressPort(const sockaddr_storage& address);

class TUDPBlockSocket final : public TDatagramEndpoint {
public:
    TUDPBlockSocket() = default;
    TUDPBlockSocket(const TUDPBlockSocket&) = delete;
    TUDPBlockSocket& operator=(const TUDPBlockSocket&) = delete;

    void SelectFamily(TAddrFamily family) { family_ = family; }
    TAddrFamily Family() const { return family_; }
    // "0.0.0.0" / "::" bind every address, port "0" an ephemeral one. IPv6 endpoints are IPv6-only so
    // that both wildcards can share a port.
    bool BindTo(const std::string& address, const std::string& port);
    std::uint16_t LocalPort() const;
    bool SetPeer(const std::string& address, const std::string& port);
    // The peer's address as the kernel reports a sender; family AF_UNSPEC before SetPeer.
    const sockaddr_storage& PeerAddress() const { return peer_; }
    // Lets endpoints of this process's user bind the port this one is (or will be) bound to. Set
    // after the bind, it lets others share the port without this endpoint sharing one already taken.
    bool SharePort();
    // Connects the endpoint to its peer: on a shared port, the kernel then hands this endpoint the
    // peer's datagrams and nobody else's (once connected; see OpenSharedPortEndpoint).
    bool ConnectToPeer();
    // Connects the endpoint to a port of the peer's address that is not the peer's: the kernel then
    // hands the peer's next datagrams to the port's other endpoints, while what is queued here stays.
    void StopTakingFromPeer() override;
    bool SendDatagram(std::string_view payload) override;
    // Sends several datagrams to the peer with as few system calls as possible; each is a header and
    // a body, so that file data can be sent from where it was read.
    bool SendDatagrams(const TDatagramParts* datagrams, std::size_t count) override;
    // Sends one datagram to address:port from localAddress (empty: the routing table chooses), on an
    // endpoint bound to the wildcard too. Changes nothing of the endpoint, not even its last error, so
    // that any thread may answer through an endpoint another thread receives on.
    bool SendFrom(const std::string& localAddress, const std::string& address, std::uint16_t port,
                  std::string_view payload) const;
    // Answers the source of the last datagram received, whoever it was. When the destination of
    // datagrams is recorded, the answer leaves from the address that datagram was sent to.
    bool SendToSender(std::string_view payload) override;

    // Records the destination address of every datagram received from now on, so that a reply can
    // leave from the address the client talked to (on a wildcard-bound endpoint the kernel would
    // otherwise pick the source by route, which a host with several addresses gets wrong).
    bool RecordDestinationAddress();
    // The address the last datagram was sent to; empty when it is not recorded.
    std::string DestinationAddress() const;

    // Takes one queued datagram into the buffer (at most capacity bytes), without waiting. Leaves
    // LastError() alone: the result says everything.
    TReceiveResult Receive(char* buffer, std::size_t capacity) override;

    // The sender of the last datagram received.
    const sockaddr_storage& Sender() const override { return sender_; }
    std::string SenderAddress() const;
    std::uint16_t SenderPort() const;
    // True when the last datagram came from the peer's address and port.
    bool SenderIsPeer() const override;
    bool HasQueued() const override;

    // The receive queue's limit, as the kernel counts queued datagrams (by the memory they occupy);
    // 0 without a socket.
    std::size_t ReceiveQueueBytes() const;
    // Asks for a receive queue of at least bytes, as the kernel counts them, within the system's
    // maximum (net.core.rmem_max); never shrinks it. The limit granted.
    std::size_t ReserveReceiveQueue(std::size_t bytes);

    void Close() override { fd_.Reset(); }
    bool IsOpen() const override { return fd_.Valid(); }
    int Handle() const override { return fd_.Get(); }

    int LastError() const { return lastError_; }
    const std::string& LastErrorText() const override { return lastErrorText_; }

private:
    bool EnsureSocket();
    bool Fail(int code);
    void ClearError();
    bool FillAddress(const std::string& address, const std::string& port, sockaddr_storage& out,
                     socklen_t& length);
    ssize_t ReceiveWithDestination(char* buffer, std::size_t capacity, int flags);

    UniqueFd fd_;
    TAddrFamily family_ = TAddrFamily::IPv4;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    sockaddr_storage sender_{};
    socklen_t senderLength_ = 0;
    bool recordDestination_ = false;
    sockaddr_storage destination_{}; // family AF_UNSPEC until a datagram brought one
    int lastError_ = 0;
    std::string lastErrorText_;
};

} // namespace tarnvale
