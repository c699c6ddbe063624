#pragma once
// The endpoint a transfer talks to its client through: a UDP socket in production, a simulated
// wire in tests. Only what a transfer's driver needs.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale {

constexpr std::size_t MaxDatagramSize = 65536;

// What one receive came to. Only Error is a failure of the endpoint; the other outcomes are the
// ordinary course of a loop's turn.
enum class TReceiveStatus {
    Datagram,      // Length bytes arrived
    NothingQueued, // no datagram is waiting
    EmptyDatagram, // a datagram without payload arrived and was dropped
    Error,         // the system refused; Errno says why
};

struct TReceiveResult {
    TReceiveStatus Status = TReceiveStatus::Error;
    std::size_t Length = 0;
    int Errno = 0; // the system's error number of an Error, 0 otherwise

    explicit operator bool() const { return Status == TReceiveStatus::Datagram; }
    // The system's text: for an Error that of its errno, for the other outcomes that of the nearest
    // error number (EAGAIN, ENODATA); empty for a datagram.
    std::string Text() const;
};

struct TDatagramParts {
    std::string_view Head;
    std::string_view Body;
};

class TDatagramEndpoint {
public:
    virtual ~TDatagramEndpoint() = default;

    // The descriptor an event loop waits on; -1 for an endpoint no loop watches.
    virtual int Handle() const = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // To the peer; false with LastErrorText when the send failed.
    virtual bool SendDatagram(std::string_view payload) = 0;
    // Several datagrams to the peer, each a header and a body.
    virtual bool SendDatagrams(const TDatagramParts* datagrams, std::size_t count) = 0;
    // To whoever sent the last datagram received.
    virtual bool SendToSender(std::string_view payload) = 0;
    // Takes one queued datagram, never waiting.
    virtual TReceiveResult Receive(char* buffer, std::size_t capacity) = 0;
    // The sender of the last datagram received, and whether it was the peer.
    virtual const sockaddr_storage& Sender() const = 0;
    virtual bool SenderIsPeer() const = 0;
    // A datagram is waiting to be received.
    virtual bool HasQueued() const = 0;
    // From now on the peer's datagrams go elsewhere (on a shared port, to the listener); those already
    // queued stay to be received.
    virtual void StopTakingFromPeer() {}
    virtual const std::string& LastErrorText() const = 0;
};

} // namespace tarnvale
