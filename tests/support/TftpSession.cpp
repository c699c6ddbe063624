/*
 * Implements the state-machine TFTP client and the two loops that drive it. A session never
 * touches a socket: Start sends the request, OnDatagram takes each received packet, OnTimer acts
 * once Deadline() has passed, and every outgoing packet goes through the Sender callback, so the
 * driver owns the socket and the clock. Downloads compare each in-order block with the expected
 * content and acknowledge per window; uploads send windows from the first unacknowledged block and
 * advance on ACKs. RunSession serves one session with poll; RunSessions serves many with epoll,
 * starts them staggered and feeds datagrams and timers only to sessions already started.
 */
#include "support/TftpSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "core/protocol/Packet.h"

namespace tarnvale::test {

namespace {

using namespace std::chrono_literals;

// Repeats of an acknowledgement that arrive as one burst (a re-sent window) are answered once.
constexpr auto ReAckSpacing = 100ms;

// An absent option yields the empty string, which ApplyOptions reads as "declined by the server"
// and replaces with the default.
std::string OptionValue(const std::map<std::string, std::string>& options, const std::string& name) {
    const auto found = options.find(name);
    return found == options.end() ? std::string() : found->second;
}

} // namespace

const char* OutcomeName(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Running:
        return "running";
    case SessionOutcome::Completed:
        return "completed";
    case SessionOutcome::TimedOut:
        return "timed out";
    case SessionOutcome::PeerError:
        return "error from the server";
    case SessionOutcome::WrongData:
        return "wrong data";
    }
    return "?";
}

TftpSession::TftpSession(SessionConfig config, std::uint16_t serverPort, Sender send)
    : config_(std::move(config)), serverPort_(serverPort), send_(std::move(send)) {}

// A transfer ends with a block shorter than blksize, so a size that is an exact multiple needs one
// extra empty block. At blksize 512: 1000 bytes gives 1000/512+1 = 2, 1024 bytes gives 3 (the
// third block empty), and empty content gives 1.
std::uint32_t TftpSession::FinalBlock() const {
    return static_cast<std::uint32_t>(config_.Content->size() / blockSize_ + 1);
}

std::string TftpSession::Description() const {
    std::ostringstream text;
    text << (config_.Upload ? "upload " : "download ") << config_.Name << ": " << OutcomeName(outcome_)
         << ", blksize " << blockSize_ << ", window " << window_ << ", " << bytesDone_ << " of "
         << config_.Content->size() << " bytes, requests " << RequestsSent << ", data sent " << DataSent
         << ", acks sent " << AcksSent << ", own retransmissions " << Retransmissions << ", strangers "
         << StrangerPackets;
    if (error_)
        text << ", error " << error_->Block() << " \"" << error_->ErrorText() << "\"";
    return text.str();
}

void TftpSession::Send(std::uint16_t port, std::string_view bytes) {
    send_(port, bytes);
}

// lastAcked_ is what the window check, the gap rule and the re-acknowledgement rule in
// OnDownloadPacket compare against.
void TftpSession::SendAck(std::uint32_t block) {
    Send(tid_, Ack(WireBlock(block)));
    ++AcksSent;
    lastAcked_ = block;
}

void TftpSession::Finish(SessionOutcome outcome) {
    outcome_ = outcome;
    done_ = true;
}

// progressAt_ starts here, so GiveUpAfter also covers a server that never answers the request.
void TftpSession::Start(SessionClock::time_point now) {
    Send(serverPort_, Request(config_.Upload ? 2 : 1, config_.Name, "octet", config_.Options));
    ++RequestsSent;
    progressAt_ = now;
    deadline_ = now + config_.Timeout;
}

// A missing option means the server declined it: blocks of 512 bytes and a window of 1, that is,
// lock-step.
void TftpSession::ApplyOptions(const Datagram& oack) {
    const auto options = oack.Options();
    const std::string blksize = OptionValue(options, "blksize");
    const std::string windowsize = OptionValue(options, "windowsize");
    blockSize_ = blksize.empty() ? 512 : std::stoul(blksize);
    window_ = windowsize.empty() ? 1 : static_cast<std::uint32_t>(std::stoul(windowsize));
}

void TftpSession::OnDatagram(const Datagram& datagram, SessionClock::time_point now) {
    // tid_ is 0 until the first answer; afterwards only that port is served.
    if (tid_ != 0 && datagram.Port != tid_) {
        // Also once the session is done: its port still belongs to it.
        ++StrangerPackets;
        Send(datagram.Port, test::Error(5, "Unknown transfer ID"));
        return;
    }
    // A finished download still answers a repeated final block for as long as it is driven: the
    // server may have missed every ACK of it so far.
    if (done_ && !lingering_)
        return;
    // The first packet from a port other than the listening one fixes the transfer port.
    if (tid_ == 0) {
        if (datagram.Port == serverPort_)
            return; // the listening port never answers; ignore whatever claims to
        tid_ = datagram.Port;
    }
    // An ERROR after the final block keeps the Completed outcome and only ends the linger; before
    // that it settles the session as PeerError.
    if (datagram.Opcode() == opERROR) {
        error_ = datagram;
        if (outcome_ == SessionOutcome::Completed)
            done_ = true; // the file is complete; the server merely gave up on the last ACK
        else
            Finish(SessionOutcome::PeerError);
        return;
    }
    // A stalled session ignores everything except errors and strangers, which were handled above.
    if (stalled_)
        return;
    if (config_.Upload)
        OnUploadPacket(datagram, now);
    else
        OnDownloadPacket(datagram, now);
}

void TftpSession::OnDownloadPacket(const Datagram& datagram, SessionClock::time_point now) {
    // Options are taken from the first OACK only. A repeated OACK means ACK 0 was lost, so it is
    // answered with ACK 0 again while no block has arrived in order.
    if (datagram.Opcode() == opOACK) {
        if (!started_) {
            ApplyOptions(datagram);
            started_ = true;
            Progress(now);
        }
        if (lastInOrder_ == 0) {
            SendAck(0);
            deadline_ = now + config_.Timeout;
        }
        return;
    }
    if (datagram.Opcode() != opDATA)
        return;
    if (!started_) {
        // DATA without an OACK: the server took none of the options.
        started_ = true;
        blockSize_ = 512;
        window_ = 1;
    }
    // The wire number is widened relative to lastInOrder_; every comparison below uses the widened
    // value.
    const std::uint32_t block = ExtendBlockNumber(datagram.Block(), lastInOrder_);
    const std::string_view payload = datagram.Payload();
    if (!lingering_ && block == lastInOrder_ + 1) {
        // The guard keeps substr from throwing when bytesDone_ is past the end. Example: 1000
        // bytes at blksize 512, block 2 expects substr(512, 512), 488 bytes; that is final because
        // 488 < 512, and 512 + 488 equals the size.
        const std::string_view expected =
            bytesDone_ <= config_.Content->size()
                ? std::string_view(*config_.Content).substr(bytesDone_, blockSize_)
                : std::string_view();
        const bool final = payload.size() < blockSize_;
        if (payload.size() > blockSize_ || payload != expected ||
            (final && bytesDone_ + payload.size() != config_.Content->size())) {
            Finish(SessionOutcome::WrongData);
            return;
        }
        bytesDone_ += payload.size();
        lastInOrder_ = block;
        Progress(now);
        // With window 4 and lastAcked_ 0, blocks 1 to 3 go unacknowledged and block 4 gives 4 - 0
        // >= 4, so ACK 4 is sent.
        if (final || lastInOrder_ - lastAcked_ >= window_) {
            SendAck(lastInOrder_);
            deadline_ = now + config_.Timeout;
        }
        // The download is complete, but the session is not done until the linger deadline passes
        // in OnTimer.
        if (final) {
            outcome_ = SessionOutcome::Completed;
            lingering_ = true;
            lingerUntil_ = deadline_ = now + config_.Linger;
        } else if (config_.StallAfterBlock != 0 && lastInOrder_ >= config_.StallAfterBlock) {
            stalled_ = true;
            deadline_ = SessionClock::time_point::max();
        }
        return;
    }
    // After the ACK, lastAcked_ equals lastInOrder_, so later blocks of the same gap send nothing
    // more.
    if (block > lastInOrder_ + 1) {
        // A gap: say where this side stands, once per position.
        if (lastInOrder_ > lastAcked_) {
            SendAck(lastInOrder_);
            deadline_ = now + config_.Timeout;
        }
        return;
    }
    // The newest block again, not yet acknowledged: the sender keeps its window shorter than this
    // side's and asks where it stands.
    if (!lingering_ && !stalled_ && block == lastInOrder_ && block > lastAcked_) {
        SendAck(lastInOrder_);
        deadline_ = now + config_.Timeout;
        return;
    }
    // A block already received. When it was acknowledged, the acknowledgement may have been lost:
    // repeat it, but never acknowledge further than before, which would move the sender's window
    // while its current one is still on the way.
    if (block <= lastAcked_ && (reAckedFor_ != lastAcked_ || now - lastReAck_ >= ReAckSpacing)) {
        SendAck(lastAcked_);
        reAckedFor_ = lastAcked_;
        lastReAck_ = now;
    }
    // Each repeated block during the linger pushes its end further out.
    if (lingering_)
        lingerUntil_ = deadline_ = now + config_.Linger;
}

// Sends blocks base_ to base_ + window_ - 1, cut at FinalBlock. Example: base_ 3, window 4,
// blksize 512, 2048 bytes (FinalBlock 5) sends blocks 3, 4 and 5 at offsets 1024, 1536 and 2048,
// the last one empty.
void TftpSession::SendWindow(SessionClock::time_point now) {
    const std::uint32_t end = std::min(FinalBlock(), base_ + window_ - 1);
    for (std::uint32_t block = base_; block <= end; ++block) {
        const std::size_t offset = blockSize_ * (block - 1);
        Send(tid_, Data(WireBlock(block), std::string_view(*config_.Content).substr(offset, blockSize_)));
        ++DataSent;
    }
    sentUpTo_ = std::max(sentUpTo_, end);
    deadline_ = now + config_.Timeout;
}

void TftpSession::OnUploadPacket(const Datagram& datagram, SessionClock::time_point now) {
    // The first answer to a request is an OACK or, when the server took no options, ACK 0 before
    // any window has been acknowledged.
    const bool firstAnswer =
        datagram.Opcode() == opOACK || (datagram.Opcode() == opACK && datagram.Block() == 0 && base_ == 1);
    if (!started_) {
        if (!firstAnswer)
            return;
        if (datagram.Opcode() == opOACK)
            ApplyOptions(datagram);
        started_ = true;
        Progress(now);
        SendWindow(now);
        return;
    }
    if (datagram.Opcode() != opACK)
        return; // a repeated OACK: the time-out re-sends, a duplicate never does
    // Widened relative to the last acknowledged block; ACKs for blocks already acknowledged or not
    // yet sent are dropped, so a duplicate never makes this side send data.
    const std::uint32_t block = ExtendBlockNumber(datagram.Block(), base_ - 1);
    if (block < base_ || block > sentUpTo_)
        return; // stale
    base_ = block + 1;
    // At blksize 512, ACK 2 counts 1024 bytes, capped at the content size for the short final
    // block.
    bytesDone_ = std::min<std::uint64_t>(config_.Content->size(), std::uint64_t{blockSize_} * block);
    Progress(now);
    if (block == FinalBlock()) {
        Finish(SessionOutcome::Completed);
        return;
    }
    if (config_.StallAfterBlock != 0 && block >= config_.StallAfterBlock) {
        stalled_ = true;
        deadline_ = SessionClock::time_point::max();
        return;
    }
    SendWindow(now);
}

// The order matters: a linger ends quietly, a stall never retransmits, and only then is the time
// without progress checked before resending.
void TftpSession::OnTimer(SessionClock::time_point now) {
    if (done_ || now < deadline_)
        return;
    if (lingering_) {
        done_ = true;
        return;
    }
    if (stalled_) {
        deadline_ = SessionClock::time_point::max();
        return;
    }
    if (now - progressAt_ >= config_.GiveUpAfter) {
        Finish(SessionOutcome::TimedOut);
        return;
    }
    ++Retransmissions;
    if (!started_) {
        Send(serverPort_, Request(config_.Upload ? 2 : 1, config_.Name, "octet", config_.Options));
        ++RequestsSent;
        deadline_ = now + config_.Timeout;
    } else if (config_.Upload) {
        SendWindow(now);
    } else {
        SendAck(lastInOrder_);
        deadline_ = now + config_.Timeout;
    }
}

// SO_RCVBUFFORCE passes the system maximum but needs CAP_NET_ADMIN; without it, SO_RCVBUF is set,
// which the kernel caps at that maximum.
void EnlargeReceiveBuffer(int fd, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The 70000-byte buffer holds any UDP datagram, so large blocks are never truncated. An address
// with a colon is taken as IPv6.
LoopbackSocket::LoopbackSocket(const std::string& address) : address_(address), buffer_(70000) {
    const bool ipv6 = address.find(':') != std::string::npos;
    fd_.Reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_)
        throw std::runtime_error("cannot create a test socket");
    // Port 0 in the zeroed address asks for an ephemeral port; getsockname then reads which one
    // was bound.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("cannot bind a test socket to " + address);
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    EnlargeReceiveBuffer(fd_.Get(), 4 * 1024 * 1024);
}

void LoopbackSocket::SendTo(std::uint16_t port, std::string_view bytes, const std::string& address) {
    const std::string& target = address.empty() ? address_ : address;
    socklen_t length = 0;
    const sockaddr_storage to = SocketAddress(target, port, length);
    ::sendto(fd_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

// MSG_DONTWAIT makes an empty queue, or any receive error, return nullopt at once.
std::optional<Datagram> LoopbackSocket::TryReceive() {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return std::nullopt;
    return Datagram::From(buffer_.data(), static_cast<std::size_t>(got), from);
}

void RunSession(TftpSession& session, LoopbackSocket& socket, std::chrono::milliseconds limit) {
    const auto end = SessionClock::now() + limit;
    session.Start(SessionClock::now());
    while (!session.Done()) {
        const auto now = SessionClock::now();
        if (now >= end)
            return;
        const auto wake = std::min(session.Deadline(), end);
        // The extra millisecond makes up for the truncating cast, so poll does not return just
        // before the deadline; the clamp keeps the wait within an int.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + 1ms;
        pollfd pfd{socket.Handle(), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000)));
        // At most 256 datagrams are handled before OnTimer runs, so a flood cannot hold back the
        // time-outs.
        for (int burst = 0; burst < 256; ++burst) {
            auto datagram = socket.TryReceive();
            if (!datagram)
                break;
            session.OnDatagram(*datagram, SessionClock::now());
        }
        session.OnTimer(SessionClock::now());
    }
}

// sockets[i] belongs to sessions[i]; the epoll event carries that index.
void RunSessions(const std::vector<TftpSession*>& sessions, const std::vector<LoopbackSocket*>& sockets,
                 std::chrono::microseconds spacing, std::chrono::milliseconds limit,
                 const std::atomic<bool>& stop, std::atomic<std::size_t>& settled) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll)
        throw std::runtime_error("epoll_create1 failed");
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, sockets[i]->Handle(), &event);
    }
    const auto begin = SessionClock::now();
    const auto end = begin + limit;
    std::size_t started = 0;
    auto lastScan = begin;
    std::vector<epoll_event> events(256);
    while (!stop.load() && SessionClock::now() < end) {
        auto now = SessionClock::now();
        // Session k starts at begin + k × spacing; a zero spacing starts all of them in the first
        // pass.
        while (started < sessions.size() && now >= begin + spacing * static_cast<long>(started))
            sessions[started++]->Start(now);
        // The 5 ms wait bounds how late staggered starts and the timer scan run.
        const int ready = ::epoll_wait(epoll.Get(), events.data(), static_cast<int>(events.size()), 5);
        for (int e = 0; e < ready; ++e) {
            const std::size_t i = events[e].data.u64;
            for (int burst = 0; burst < 64; ++burst) {
                auto datagram = sockets[i]->TryReceive();
                if (!datagram)
                    break;
                // Datagrams for sessions not started yet are read and dropped.
                if (i < started)
                    sessions[i]->OnDatagram(*datagram, SessionClock::now());
            }
        }
        // Time-outs are hundreds of milliseconds: a scan every few milliseconds is exact enough.
        now = SessionClock::now();
        if (now - lastScan >= 5ms) {
            lastScan = now;
            std::size_t count = 0;
            // settled is recomputed on each scan; the loop goes on past all sessions settling,
            // until stop is set or the limit passes.
            for (std::size_t i = 0; i < started; ++i) {
                sessions[i]->OnTimer(now);
                if (sessions[i]->Done() || sessions[i]->Stalled())
                    ++count;
            }
            settled.store(count);
        }
    }
}

} // namespace tarnvale::test
