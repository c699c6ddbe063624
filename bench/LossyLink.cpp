// A lossy, distant link on loopback for one TFTP client and one server at a time, for the lossy-link
// benchmark (bench/lossy.py). The client sends its request to the printed port; the relay forwards
// it to the server's port from a socket of its own, and gives every port the server answers from a
// port of its own on the client's side, so that the client sees the change of port as it would on a
// direct path.
//
// Each direction delays every datagram by half the round trip, varied by up to the jitter share
// either way, and never reorders: a datagram leaves no earlier than the one before it, as on a real
// path where the delay comes from queues. Each direction drops a share of its datagrams, decided by
// std::mt19937 streams seeded per direction, two draws per datagram, so that the n-th datagram of a
// direction meets the same fate whichever server sends it.
//
// Usage: lossy_link SERVER_PORT ROUND_TRIP_US JITTER LOSS SEED SILENCE_US
// Prints "port=N" once it listens; runs until its standard input closes (at most an hour), then
// prints one line of counts for the server's busiest port: DATA sent, blocks sent again, datagrams
// dropped each way, and the silences (gaps of more than SILENCE_US between two datagrams of the
// server) with their total length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t OpData = 3;
constexpr std::int64_t MaxLifetimeNs = 3600LL * 1000000000LL;

std::int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000LL + now.tv_nsec;
}

int BindLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("lossy_link: bind");
        std::exit(1);
    }
    // A whole window of large blocks must fit while it waits for its delay.
    const int bytes = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    port = ntohs(address.sin_port);
    return fd;
}

void SendLoopback(int fd, std::uint16_t port, const std::string& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

std::uint16_t Word(const std::string& bytes, std::size_t at) {
    if (bytes.size() < at + 2)
        return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 | static_cast<std::uint8_t>(bytes[at + 1]));
}

struct TPending {
    std::int64_t DueNs;
    int Fd;
    std::uint16_t Port;
    std::string Bytes;
};

// One direction of the link: its own random stream and a queue in the order datagrams entered it.
class TDirection {
public:
    TDirection(std::uint32_t seed, std::int64_t delayNs, double jitter, double loss)
        : random_(seed), delayNs_(delayNs), jitter_(jitter), loss_(loss) {}

    void Enter(std::int64_t nowNs, int fd, std::uint16_t port, std::string bytes) {
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        const double lose = uniform(random_);
        const double vary = uniform(random_);
        if (lose < loss_) {
            ++Dropped;
            return;
        }
        const auto delay = static_cast<std::int64_t>(static_cast<double>(delayNs_) * (1.0 + jitter_ * (2.0 * vary - 1.0)));
        const std::int64_t due = std::max(nowNs + delay, lastDueNs_);
        lastDueNs_ = due;
        queue_.push_back(TPending{due, fd, port, std::move(bytes)});
    }

    // Delivers what is due; returns the time the next one is, or INT64_MAX.
    std::int64_t Deliver(std::int64_t nowNs) {
        while (!queue_.empty() && queue_.front().DueNs <= nowNs) {
            const TPending& next = queue_.front();
            SendLoopback(next.Fd, next.Port, next.Bytes);
            queue_.pop_front();
        }
        return queue_.empty() ? INT64_MAX : queue_.front().DueNs;
    }

    long Dropped = 0;

private:
    std::mt19937 random_;
    std::int64_t delayNs_;
    double jitter_;
    double loss_;
    std::int64_t lastDueNs_ = 0;
    std::deque<TPending> queue_;
};

// What one of the server's ports sent.
struct TServerPort {
    long Data = 0;
    long Resent = 0;
    long Silences = 0;
    std::int64_t SilentNs = 0;
    std::int64_t LastSentNs = 0;
    std::uint32_t Highest = 0;
    std::vector<bool> Seen;

    void Count(std::int64_t nowNs, const std::string& bytes, std::int64_t silenceNs) {
        if (LastSentNs != 0 && nowNs - LastSentNs > silenceNs) {
            ++Silences;
            SilentNs += nowNs - LastSentNs;
        }
        LastSentNs = nowNs;
        if (Word(bytes, 0) != OpData)
            return;
        ++Data;
        // The block number as a count from the start, across rollovers.
        std::uint32_t block = (Highest & ~0xFFFFu) | Word(bytes, 2);
        if (block + 0x8000 < Highest)
            block += 0x10000;
        else if (block > Highest + 0x8000 && block >= 0x10000)
            block -= 0x10000;
        Highest = std::max(Highest, block);
        if (Seen.size() <= block)
            Seen.resize(block + 1024);
        if (Seen[block])
            ++Resent;
        Seen[block] = true;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: lossy_link SERVER_PORT ROUND_TRIP_US JITTER LOSS SEED SILENCE_US\n");
        return 2;
    }
    const auto serverPort = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::int64_t oneWayNs = std::atoll(argv[2]) * 1000 / 2;
    const double jitter = std::atof(argv[3]);
    const double loss = std::atof(argv[4]);
    const auto seed = static_cast<std::uint32_t>(std::atoll(argv[5]));
    const std::int64_t silenceNs = std::atoll(argv[6]) * 1000;

    std::uint16_t frontPort = 0;
    std::uint16_t backPort = 0;
    const int front = BindLoopback(frontPort);
    const int back = BindLoopback(backPort);
    std::map<std::uint16_t, int> fronts;        // the server's port -> the client's side of it
    std::map<int, std::uint16_t> serverPortOf;  // a front socket -> the server's port behind it
    std::map<std::uint16_t, TServerPort> sent;  // by the server's port
    std::uint16_t clientPort = 0;
    TDirection toServer(seed * 2 + 1, oneWayNs, jitter, loss);
    TDirection toClient(seed * 2 + 2, oneWayNs, jitter, loss);
    std::printf("port=%u\n", frontPort);
    std::fflush(stdout);

    std::vector<char> buffer(70000);
    std::vector<pollfd> fds;
    const std::int64_t endNs = NowNs() + MaxLifetimeNs;
    bool inputOpen = true;
    while (inputOpen && NowNs() < endNs) {
        fds.clear();
        fds.push_back({0, POLLIN, 0});
        fds.push_back({front, POLLIN, 0});
        fds.push_back({back, POLLIN, 0});
        for (const auto& [port, fd] : fronts)
            fds.push_back({fd, POLLIN, 0});
        const std::int64_t now = NowNs();
        const std::int64_t due = std::min(toServer.Deliver(now), toClient.Deliver(now));
        const std::int64_t waitNs = due == INT64_MAX ? 100000000LL : std::max<std::int64_t>(0, due - now);
        const timespec wait{static_cast<time_t>(waitNs / 1000000000LL), static_cast<long>(waitNs % 1000000000LL)};
        if (::ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0)
            continue;
        for (const pollfd& p : fds) {
            if (p.revents == 0)
                continue;
            if (p.fd == 0) {
                inputOpen = ::read(0, buffer.data(), buffer.size()) > 0;
                continue;
            }
            // Drain what is queued, a bounded number at a time so that no direction starves.
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    ::recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0)
                    break;
                std::string bytes(buffer.data(), static_cast<std::size_t>(got));
                const std::int64_t at = NowNs();
                if (p.fd == back) {
                    const std::uint16_t port = ntohs(from.sin_port);
                    sent[port].Count(at, bytes, silenceNs);
                    auto found = fronts.find(port);
                    if (found == fronts.end()) {
                        std::uint16_t ignored = 0;
                        found = fronts.emplace(port, BindLoopback(ignored)).first;
                        serverPortOf[found->second] = port;
                    }
                    toClient.Enter(at, found->second, clientPort, std::move(bytes));
                } else {
                    clientPort = ntohs(from.sin_port);
                    const std::uint16_t to = p.fd == front ? serverPort : serverPortOf[p.fd];
                    toServer.Enter(at, back, to, std::move(bytes));
                }
            }
        }
    }
    // The transfer is the port that sent the most; a refused duplicate request sends little.
    TServerPort busiest;
    for (const auto& [port, traffic] : sent)
        if (traffic.Data >= busiest.Data)
            busiest = traffic;
    std::printf("data=%ld resent=%ld dropped_to_server=%ld dropped_to_client=%ld silences=%ld silent_ms=%lld\n",
                busiest.Data, busiest.Resent, toServer.Dropped, toClient.Dropped, busiest.Silences,
                static_cast<long long>(busiest.SilentNs / 1000000));
    std::fflush(stdout);
    return 0;
}
