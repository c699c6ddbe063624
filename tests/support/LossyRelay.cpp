/*
 * Relays UDP datagrams on loopback between one client and a server, and drops, delays and
 * duplicates them by a seeded FaultPlan. The client sends to the front socket, and the relay
 * forwards its datagrams from the back socket to serverPort_. Replies come in at the back socket
 * from whatever port the server uses, and each new server port gets its own front socket, so the
 * client sees a separate relay port for each server port. Every forwarded datagram passes through
 * Schedule into a time-ordered queue, and the Run thread, started in the constructor and stopped
 * by the destructor, delivers it when due. Per-port counts and the port map are shared with
 * callers on other threads under statsLock_.
 */
#include "support/LossyRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "core/protocol/Packet.h"
#include "support/TftpSession.h"

namespace tarnvale::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A relay left running by a broken test stops by itself.
constexpr auto MaxLifetime = 10min;

// The socket is bound to port 0, so the kernel picks a free port, and getsockname reads it back
// into port. Any failure throws.
UniqueFd BindLoopback(std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("relay: cannot bind a loopback socket");
    port = ntohs(a.sin_port);
    EnlargeReceiveBuffer(fd.Get(), 4 * 1024 * 1024);
    return fd;
}

void SendLoopback(int fd, std::uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

double Uniform(std::mt19937& random) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

} // namespace

// Each direction gets its own generator with a different seed, so the two fault schedules do not
// share draws. A 70000-byte buffer holds any UDP payload.
LossyRelay::LossyRelay(std::uint16_t serverPort, FaultPlan plan)
    : serverPort_(serverPort), plan_(plan), toServerRandom_(plan.Seed * 2 + 1),
      toClientRandom_(plan.Seed * 2 + 2), buffer_(70000) {
    front_ = BindLoopback(frontPort_);
    back_ = BindLoopback(backPort_);
    // Started last, after both sockets are bound, because Run polls them at once.
    thread_ = std::thread([this] { Run(); });
}

LossyRelay::~LossyRelay() {
    // Run checks stop_ on each pass, and a pass waits at most 20 ms in poll, so the join returns
    // soon after. Datagrams still queued are never delivered.
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

std::map<std::uint16_t, ServerPortTraffic> LossyRelay::Traffic() const {
    std::lock_guard guard(statsLock_);
    return traffic_;
}

std::uint16_t LossyRelay::ServerPortBehind(std::uint16_t clientSidePort) const {
    std::lock_guard guard(statsLock_);
    const auto found = behind_.find(clientSidePort);
    // 0 for a client-side port that no server reply has created.
    return found == behind_.end() ? 0 : found->second;
}

// Called only on the relay thread, so fronts_ and serverPortOf_ need no lock. behind_ is also read
// by ServerPortBehind, so its update takes statsLock_.
int LossyRelay::FrontFor(std::uint16_t serverPort) {
    auto found = fronts_.find(serverPort);
    if (found != fronts_.end())
        return found->second.Get();
    std::uint16_t port = 0;
    UniqueFd fd = BindLoopback(port);
    const int handle = fd.Get();
    {
        std::lock_guard guard(statsLock_);
        behind_[port] = serverPort;
    }
    serverPortOf_[handle] = serverPort;
    fronts_.emplace(serverPort, std::move(fd));
    return handle;
}

void LossyRelay::Schedule(int fd, std::uint16_t port, std::string bytes, bool toServer,
                          std::uint16_t serverPort) {
    std::mt19937& random = toServer ? toServerRandom_ : toClientRandom_;
    // The same number of draws for every datagram keeps the schedule of each direction fixed.
    const double lose = Uniform(random);
    const double hold = Uniform(random);
    const double copy = Uniform(random);
    const double delayShare = Uniform(random);
    const double copyShare = Uniform(random);
    // Once CutAfterServerPackets server datagrams have been scheduled, every later datagram in
    // either direction is dropped. FromServer counts after scheduling, so with a cut of 3 the
    // first three replies pass and the fourth is dropped.
    if (plan_.CutAfterServerPackets > 0 && serverPackets_ >= plan_.CutAfterServerPackets) {
        ++dropped_;
        return;
    }
    if (lose < plan_.Loss) {
        ++dropped_;
        return;
    }
    auto at = Clock::now();
    if (hold < plan_.Reorder && plan_.MaxDelayMs > 0) {
        // Delays fall between 10 % and 100 % of MaxDelayMs. With MaxDelayMs 50 and delayShare 0.5,
        // that is (0.1 + 0.45) · 50 ms = 27.5 ms, or 27500 µs.
        at +=
            std::chrono::microseconds(static_cast<long>((0.1 + delayShare * 0.9) * plan_.MaxDelayMs * 1000));
        ++heldBack_;
    }
    // The copy is due up to 2 ms after the original's own time.
    if (copy < plan_.Duplicate) {
        ++duplicated_;
        queue_.push(Pending{at + std::chrono::microseconds(static_cast<long>(copyShare * 2000)), order_++, fd,
                            port, bytes, toServer, serverPort});
    }
    // The bytes are moved only here, after the copy has taken its own.
    queue_.push(Pending{at, order_++, fd, port, std::move(bytes), toServer, serverPort});
}

void LossyRelay::Deliver(const Pending& pending) {
    // Only datagrams to the server are counted here, after the plan's losses, while FromServer
    // counts replies on arrival, before any loss.
    if (pending.ToServer) {
        std::lock_guard guard(statsLock_);
        ServerPortTraffic& traffic = traffic_[pending.ServerPort];
        const std::uint16_t opcode = DecodeWord(pending.Bytes, 0);
        if (opcode == opDATA)
            ++traffic.DataDelivered;
        // The size check keeps the block number at offset 2 in range. HighestAck starts below
        // zero, and the widened number is compared against it, so only a higher ACK counts as new.
        if (opcode == opACK && pending.Bytes.size() >= 4) {
            ++traffic.AcksDelivered;
            const std::uint32_t reference =
                traffic.HighestAck < 0 ? 0 : static_cast<std::uint32_t>(traffic.HighestAck);
            const std::int64_t block = ExtendBlockNumber(DecodeWord(pending.Bytes, 2), reference);
            if (block > traffic.HighestAck) {
                traffic.HighestAck = block;
                ++traffic.NewHighAcks;
            } else if (block == traffic.HighestAck) {
                ++traffic.RepeatedAcks;
            }
        }
    }
    SendLoopback(pending.Fd, pending.Port, pending.Bytes);
}

bool LossyRelay::FromClient(int fd, std::uint16_t serverPort) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return false;
    // The sender of the latest client datagram becomes the address of every later server reply.
    clientPort_ = ntohs(from.sin_port);
    Schedule(back_.Get(), serverPort, std::string(buffer_.data(), static_cast<std::size_t>(got)), true,
             serverPort);
    return true;
}

bool LossyRelay::FromServer() {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(back_.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return false;
    const std::uint16_t serverPort = ntohs(from.sin_port);
    std::string bytes(buffer_.data(), static_cast<std::size_t>(got));
    {
        std::lock_guard guard(statsLock_);
        ServerPortTraffic& traffic = traffic_[serverPort];
        switch (DecodeWord(bytes, 0)) {
        case opDATA:
            ++traffic.Data;
            break;
        case opACK:
            ++traffic.Acks;
            break;
        case opOACK:
            ++traffic.OAcks;
            break;
        case opERROR:
            ++traffic.Errors;
            break;
        default:
            break;
        }
    }
    // Creates the front socket for this server port on its first reply, so the client sees one
    // relay port per server port.
    const int front = FrontFor(serverPort);
    Schedule(front, clientPort_, std::move(bytes), false, serverPort);
    ++serverPackets_;
    return true;
}

void LossyRelay::Run() {
    const auto end = Clock::now() + MaxLifetime;
    std::vector<pollfd> fds;
    while (!stop_.load() && Clock::now() < end) {
        fds.clear();
        fds.push_back({front_.Get(), POLLIN, 0});
        fds.push_back({back_.Get(), POLLIN, 0});
        for (const auto& [port, fd] : fronts_)
            fds.push_back({fd.Get(), POLLIN, 0});
        // Waits at most 20 ms, or until the next datagram is due, rounded up a millisecond so poll
        // does not return early. For a datagram due in 3.4 ms: 3400 µs / 1000 + 1 = 4 ms.
        int waitMs = 20;
        if (!queue_.empty()) {
            const auto due = queue_.top().At - Clock::now();
            waitMs =
                due <= 0ms
                    ? 0
                    : static_cast<int>(std::min<long long>(
                          20, std::chrono::duration_cast<std::chrono::microseconds>(due).count() / 1000 + 1));
        }
        ::poll(fds.data(), fds.size(), waitMs);
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0)
                continue;
            // Drain what is queued, a bounded number at a time so that no direction starves.
            for (int i = 0; i < 64; ++i) {
                const bool received = p.fd == back_.Get()    ? FromServer()
                                      : p.fd == front_.Get() ? FromClient(p.fd, serverPort_)
                                                             : FromClient(p.fd, serverPortOf_[p.fd]);
                if (!received)
                    break;
            }
        }
        const auto now = Clock::now();
        // Delivers every datagram that is due, earliest first, before polling again.
        while (!queue_.empty() && queue_.top().At <= now) {
            Deliver(queue_.top());
            queue_.pop();
        }
    }
}

} // namespace tarnvale::test
