/*
 * Wraps one UDP socket and the state that replies depend on: the family chosen before first use,
 * the peer a transfer talks to, the sender of the last datagram and, when recording is on, the
 * local address that datagram was sent to. The socket is created lazily on the first call that
 * needs it, with whatever family was selected by then, so SelectFamily must come first. Receives
 * go through recvfrom, or through recvmsg when destinations are recorded, and fill sender_ and
 * destination_, which SendToSender and SenderIsPeer then read. Most calls clear the last error on
 * entry and set it through Fail, so LastError describes only the latest call; Receive and SendFrom
 * leave it untouched.
 */
#include "net/UDPSocket.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"

namespace tarnvale {

namespace {

// Makes value the one control message of message, in buffer (large enough for it).
template <typename T>
void AttachControl(msghdr& message, char* buffer, int level, int type, const T& value) {
    // msg_controllen must already cover the message before CMSG_FIRSTHDR, which returns null for a
    // shorter length; the caller's buffer must hold CMSG_SPACE(sizeof value).
    message.msg_control = buffer;
    message.msg_controllen = CMSG_SPACE(sizeof value);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(header), &value, sizeof value);
}

// The address of a text in the given family, port included; false when the text is not one.
bool ParseAddress(int family, const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    // Zeroing leaves the IPv6 flow info and scope id at 0; length is set before parsing, so it is
    // filled even when the text is rejected.
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return ::inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
}

} // namespace

// Only Error carries a real errno; the two non-error outcomes borrow EAGAIN and ENODATA so callers
// still get readable text.
std::string TReceiveResult::Text() const {
    switch (Status) {
    case TReceiveStatus::Datagram:
        return {};
    case TReceiveStatus::NothingQueued:
        return SystemErrorText(EAGAIN);
    case TReceiveStatus::EmptyDatagram:
        return SystemErrorText(ENODATA);
    case TReceiveStatus::Error:
        break;
    }
    return SystemErrorText(Errno);
}

// Called at the start of most public calls so that LastError and LastErrorText describe that call
// alone.
void TUDPBlockSocket::ClearError() {
    lastError_ = 0;
    if (!lastErrorText_.empty())
        lastErrorText_.clear();
}

// Returns false so that failure paths can end with `return Fail(errno)` or `|| Fail(errno)`.
bool TUDPBlockSocket::Fail(int code) {
    lastError_ = code;
    lastErrorText_ = SystemErrorText(code);
    return false;
}

// The socket is created on first need with the family selected at that moment; a later
// SelectFamily does not change an existing socket.
bool TUDPBlockSocket::EnsureSocket() {
    if (fd_.Valid())
        return true;
    const int domain = family_ == TAddrFamily::IPv6 ? AF_INET6 : AF_INET;
    UniqueFd fd(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd)
        return Fail(errno);
    if (domain == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    fd_ = std::move(fd);
    return true;
}

bool TUDPBlockSocket::FillAddress(const std::string& address, const std::string& port, sockaddr_storage& out,
                                  socklen_t& length) {
    // For "69" the fast path gives 69; up to five digits it can reach 99999, which the range check
    // below rejects.
    unsigned long number = 0;
    if (!port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits alone, as every port the server writes itself (twice per transfer): what strtoul
        // would read, without its locale and its checks for signs, blanks and radixes.
        for (const char c : port)
            number = number * 10 + static_cast<unsigned long>(c - '0');
    } else {
        char* end = nullptr;
        errno = 0;
        // strtoul also takes what the fast path refuses, such as " 80" or "+80" (both 80);
        // trailing text or ERANGE fails with EINVAL.
        number = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || errno != 0)
            return Fail(EINVAL);
    }
    // "70000" passes both paths as a number but stops here, since it does not fit in 16 bits.
    if (number > 65535)
        return Fail(EINVAL);
    if (!ParseAddress(family_ == TAddrFamily::IPv6 ? AF_INET6 : AF_INET, address,
                      static_cast<std::uint16_t>(number), out, length))
        return Fail(EINVAL); // not an address of the family
    return true;
}

// The address and port are checked before the socket exists, so bad text creates no socket; a bind
// error stays in LastError, where OpenReplyEndpoint tells a taken port from other failures.
bool TUDPBlockSocket::BindTo(const std::string& address, const std::string& port) {
    ClearError();
    sockaddr_storage local{};
    socklen_t length = 0;
    if (!FillAddress(address, port, local, length))
        return false;
    if (!EnsureSocket())
        return false;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0)
        return Fail(errno);
    return true;
}

// Creates the socket if needed and sets the option on it; for sharing to work on a fresh port the
// option has to be set before BindTo.
bool TUDPBlockSocket::SharePort() {
    ClearError();
    if (!EnsureSocket())
        return false;
    // SO_REUSEPORT rather than SO_REUSEADDR: the kernel lets only endpoints of the same user share
    // the port, so no other local user can bind it to read the clients' datagrams.
    const int on = 1;
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return Fail(errno);
    return true;
}

bool TUDPBlockSocket::ConnectToPeer() {
    ClearError();
    // Needs a socket and a peer set by a successful SetPeer; otherwise it fails with EDESTADDRREQ
    // and connects nothing.
    if (!fd_.Valid() || peerLength_ == 0)
        return Fail(EDESTADDRREQ);
    if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&peer_), peerLength_) != 0)
        return Fail(errno);
    return true;
}

void TUDPBlockSocket::StopTakingFromPeer() {
    if (!fd_.Valid() || peerLength_ == 0)
        return;
    // The copy keeps the peer's address and changes only its port, flipping the lowest bit: peer
    // port 49152 becomes 49153, 49153 becomes 49152.
    sockaddr_storage elsewhere = peer_;
    in_port_t& port = elsewhere.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&elsewhere)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&elsewhere)->sin_port;
    const std::uint16_t peerPort = ntohs(port);
    // Port 1 would flip to 0, so 2 is used instead.
    port = htons(peerPort == 1 ? 2 : peerPort ^ 1);
    // Should it fail, the endpoint stays as it was: only the race it closes remains.
    (void)::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&elsewhere), peerLength_);
}

// Returns 0 without a socket or when getsockname fails; after binding port "0" it reports the
// ephemeral port the kernel chose.
std::uint16_t TUDPBlockSocket::LocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (!fd_.Valid() || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

bool TUDPBlockSocket::SetPeer(const std::string& address, const std::string& port) {
    ClearError();
    // A rejected address clears the peer length, so sends and ConnectToPeer report EDESTADDRREQ
    // instead of using a half-filled address.
    if (!FillAddress(address, port, peer_, peerLength_)) {
        peerLength_ = 0;
        return false;
    }
    return EnsureSocket();
}

bool TUDPBlockSocket::SendDatagram(std::string_view payload) {
    ClearError();
    if (!fd_.Valid() || peerLength_ == 0)
        return Fail(EDESTADDRREQ);
    // The peer is passed on every send, so this works whether or not the endpoint is connected; an
    // interrupted send is retried, any other error ends it.
    for (;;) {
        const ssize_t sent = ::sendto(fd_.Get(), payload.data(), payload.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&peer_), peerLength_);
        if (sent >= 0)
            return true;
        if (errno != EINTR)
            return Fail(errno);
    }
}

namespace {

// Sends payload to `to`, from the address of `source` when it is of the same family (on an endpoint
// bound to the wildcard the kernel would otherwise pick the source by route).
bool SendWithSource(int fd, const sockaddr_storage& to, socklen_t toLength, const sockaddr_storage& source,
                    std::string_view payload) {
    iovec vector{const_cast<char*>(payload.data()), payload.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = toLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Sized for in6_pktinfo, which is larger than in_pktinfo, so it fits either family's control
    // message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    // With mismatched families or an AF_UNSPEC source no control message is attached and
    // msg_control stays null, leaving the source to the kernel.
    if (source.ss_family == AF_INET && to.ss_family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&source)->sin_addr;
        AttachControl(message, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (source.ss_family == AF_INET6 && to.ss_family == AF_INET6) {
        const auto* local = reinterpret_cast<const sockaddr_in6*>(&source);
        in6_pktinfo info{};
        info.ipi6_addr = local->sin6_addr;
        // A link-local address means nothing without its interface; any other is routed as usual.
        if (IN6_IS_ADDR_LINKLOCAL(&local->sin6_addr))
            info.ipi6_ifindex = local->sin6_scope_id;
        AttachControl(message, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    // errno from a failed sendmsg survives the return, which SendToSender relies on when it calls
    // Fail(errno).
    for (;;) {
        if (::sendmsg(fd, &message, 0) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

std::string AddressText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        // Written out for every request (sender and destination): digit by digit, where inet_ntop
        // goes through sprintf.
        const auto* bytes =
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
        char text[INET_ADDRSTRLEN];
        std::size_t length = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                text[length++] = '.';
            const unsigned value = bytes[i];
            if (value >= 100)
                text[length++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                text[length++] = static_cast<char>('0' + value / 10 % 10);
            text[length++] = static_cast<char>('0' + value % 10);
        }
        return std::string(text, length);
    }
    // The zeroed buffer makes the result empty for families other than IPv4 and IPv6.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return text;
}

// Ports are stored in network order in either family's layout, so the family decides which field
// is read.
std::uint16_t AddressPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return 0;
}

bool TUDPBlockSocket::SendFrom(const std::string& localAddress, const std::string& address, std::uint16_t port,
                               std::string_view payload) const {
    const int family = family_ == TAddrFamily::IPv6 ? AF_INET6 : AF_INET;
    sockaddr_storage to{}, source{};
    socklen_t toLength = 0, sourceLength = 0;
    // Uses ParseAddress instead of FillAddress, so neither parsing nor sending touches lastError_
    // or any other member.
    if (!fd_.Valid() || !ParseAddress(family, address, port, to, toLength))
        return false;
    // An empty or unparsable local address becomes AF_UNSPEC, which SendWithSource treats as no
    // source.
    if (localAddress.empty() || !ParseAddress(family, localAddress, 0, source, sourceLength))
        source.ss_family = AF_UNSPEC;
    return SendWithSource(fd_.Get(), to, toLength, source, payload);
}

bool TUDPBlockSocket::SendToSender(std::string_view payload) {
    ClearError();
    // Until a datagram has been received, or after a failed receive, the sender length is 0 and
    // there is nobody to answer.
    if (!fd_.Valid() || senderLength_ == 0)
        return Fail(EDESTADDRREQ);
    // The source address travels with the datagram, so that the answer leaves from the address the
    // client talked to even on an endpoint bound to the wildcard.
    return SendWithSource(fd_.Get(), sender_, senderLength_, destination_, payload) || Fail(errno);
}

bool TUDPBlockSocket::RecordDestinationAddress() {
    ClearError();
    if (!EnsureSocket())
        return false;
    const int on = 1;
    // IPv6 needs IPV6_RECVPKTINFO to receive the information, IPv4 uses IP_PKTINFO; the flag set
    // below switches Receive to recvmsg.
    const int result = family_ == TAddrFamily::IPv6
                           ? ::setsockopt(fd_.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                           : ::setsockopt(fd_.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (result != 0)
        return Fail(errno);
    recordDestination_ = true;
    return true;
}

ssize_t TUDPBlockSocket::ReceiveWithDestination(char* buffer, std::size_t capacity, int flags) {
    iovec vector{buffer, capacity};
    // Room for one control message of each family, whichever the kernel attaches.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &sender_;
    message.msg_namelen = sizeof sender_;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd_.Get(), &message, flags);
    // A failed receive leaves no usable sender, so the length is zeroed and SendToSender reports
    // EDESTADDRREQ.
    senderLength_ = received < 0 ? 0 : message.msg_namelen;
    // Cleared on every call, so a datagram that arrives without packet info leaves destination_
    // AF_UNSPEC and DestinationAddress empty instead of showing an older datagram's address.
    std::memset(&destination_, 0, sizeof destination_);
    if (received < 0)
        return received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            auto* local = reinterpret_cast<sockaddr_in*>(&destination_);
            local->sin_family = AF_INET;
            // The local address the datagram was meant for: the header's destination for unicast,
            // the receiving interface's own address for a broadcast (which cannot be a source).
            local->sin_addr = info.ipi_spec_dst;
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            auto* local = reinterpret_cast<sockaddr_in6*>(&destination_);
            local->sin6_family = AF_INET6;
            local->sin6_addr = info.ipi6_addr;
            local->sin6_scope_id = info.ipi6_ifindex;
        }
    }
    return received;
}

std::string TUDPBlockSocket::DestinationAddress() const {
    return AddressText(destination_);
}

bool TUDPBlockSocket::SendDatagrams(const TDatagramParts* datagrams, std::size_t count) {
    ClearError();
    if (!fd_.Valid() || peerLength_ == 0)
        return Fail(EDESTADDRREQ);
    // Count 150 goes out as batches of 64, 64 and 22, with the message and vector arrays reused
    // for each batch.
    constexpr std::size_t Batch = 64;
    mmsghdr messages[Batch];
    iovec vectors[Batch][2];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(Batch, count - done);
        for (std::size_t i = 0; i < n; ++i) {
            const TDatagramParts& parts = datagrams[done + i];
            vectors[i][0] = {const_cast<char*>(parts.Head.data()), parts.Head.size()};
            vectors[i][1] = {const_cast<char*>(parts.Body.data()), parts.Body.size()};
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &peer_;
            messages[i].msg_hdr.msg_namelen = peerLength_;
            messages[i].msg_hdr.msg_iov = vectors[i];
            // A datagram with an empty body is sent from its head alone.
            messages[i].msg_hdr.msg_iovlen = parts.Body.empty() ? 1 : 2;
        }
        // A single datagram goes out with sendmsg, which costs less than a batch of one.
        const int sent = n == 1 ? (::sendmsg(fd_.Get(), &messages[0].msg_hdr, 0) >= 0 ? 1 : -1)
                                : ::sendmmsg(fd_.Get(), messages, static_cast<unsigned>(n), 0);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        // sendmmsg may send fewer than it was given; advancing by the number sent makes the next
        // pass start at the first unsent datagram.
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

TReceiveResult TUDPBlockSocket::Receive(char* buffer, std::size_t capacity) {
    // Errors are reported only in the result, leaving lastError_ as it was.
    auto failed = [](int error) { return TReceiveResult{TReceiveStatus::Error, 0, error}; };
    if (!fd_.Valid())
        return failed(EBADF);
    for (;;) {
        // recvfrom reads this length and overwrites it, so it is reset to the full size before
        // each attempt, retries included.
        senderLength_ = sizeof sender_;
        const ssize_t received = recordDestination_
                                     ? ReceiveWithDestination(buffer, capacity, MSG_DONTWAIT)
                                     : ::recvfrom(fd_.Get(), buffer, capacity, MSG_DONTWAIT,
                                                  reinterpret_cast<sockaddr*>(&sender_), &senderLength_);
        if (received > 0)
            return {TReceiveStatus::Datagram, static_cast<std::size_t>(received)};
        // A zero-length datagram is a distinct status, not an error, because received is 0 and
        // errno is not consulted.
        if (received == 0)
            return {TReceiveStatus::EmptyDatagram};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {TReceiveStatus::NothingQueued};
        return failed(errno);
    }
}

std::string TUDPBlockSocket::SenderAddress() const {
    return AddressText(sender_);
}

std::uint16_t TUDPBlockSocket::SenderPort() const {
    return AddressPort(sender_);
}

bool TUDPBlockSocket::HasQueued() const {
    // FIONREAD reports the bytes waiting on the socket; without a socket or if the call fails,
    // nothing counts as queued.
    int queued = 0;
    return fd_.Valid() && ::ioctl(fd_.Get(), FIONREAD, &queued) == 0 && queued > 0;
}

// Returns 0 without a socket, when the query fails, or when it reports a negative size.
std::size_t TUDPBlockSocket::ReceiveQueueBytes() const {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (!fd_.Valid() || ::getsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0 || bytes < 0)
        return 0;
    return static_cast<std::size_t>(bytes);
}

std::size_t TUDPBlockSocket::ReserveReceiveQueue(std::size_t bytes) {
    const std::size_t current = ReceiveQueueBytes();
    if (current >= bytes || !fd_.Valid())
        return current;
    // The kernel doubles what it is asked for, to make room for its bookkeeping, and reads the
    // doubled figure back: half is asked. SO_RCVBUFFORCE, which a privileged process could use to
    // pass the system's maximum, is not: that maximum is the administrator's to set, and a server
    // started as root would otherwise behave unlike the same server under its own user.
    const int asked = static_cast<int>(std::min<std::size_t>((bytes + 1) / 2, INT_MAX / 2));
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    return ReceiveQueueBytes();
}

bool TUDPBlockSocket::SenderIsPeer() const {
    // Compares only family, port and address, as raw network-order values; the IPv6 scope id is
    // not compared.
    if (peerLength_ == 0 || sender_.ss_family != peer_.ss_family)
        return false;
    if (peer_.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sender_);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&peer_);
        return a->sin6_port == b->sin6_port &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sender_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&peer_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

} // namespace tarnvale
