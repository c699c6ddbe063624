// Load generator for the benchmark: many small requests in a row, or many lock-step downloads at
// once, driven from one thread with epoll so the client costs as little as possible. Every answer
// is checked: a download counts only if its size and content match what the server should send.
//
//   tftp_load small      <address> <port> <file> <count> <expect>
//       <expect> is "error" (the file must be refused) or "<size>:<fnv1a>" (its one DATA packet)
//   tftp_load concurrent <address> <port> <file> <clients> <blksize> <expected-size> <expected-fnv1a> [<seconds>]
//       gives up on the transfers still unfinished after <seconds> (default 300)
//
// Prints one line of "key=value" results and exits 0 only if every request or download succeeded.

#include "common/base/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarnvale::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t OpData = 3;
constexpr std::uint16_t OpAck = 4;
constexpr std::uint16_t OpError = 5;
constexpr std::uint16_t OpOack = 6;

// Clients beyond this many per source address move to the next one in 127.0.1.0/24: the ephemeral
// port range (about 28,000 ports) is shared by our sockets and the server's transfer sockets.
constexpr int ClientsPerSourceAddress = 5000;

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

bool MakeAddress(const char* text, int port, Address& a) {
    a = Address{};
    if (std::strchr(text, ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        a.length = sizeof *v6;
        a.family = AF_INET6;
        return inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof *v4;
    return inet_pton(AF_INET, text, &v4->sin_addr) == 1;
}

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

std::string Request(const std::string& file, int blksize) {
    std::string packet("\0\1", 2);
    packet += file;
    packet.push_back('\0');
    packet += "octet";
    packet.push_back('\0');
    if (blksize != 512) {
        packet += "blksize";
        packet.push_back('\0');
        packet += std::to_string(blksize);
        packet.push_back('\0');
    }
    return packet;
}

std::uint16_t Word(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

void SendTo(int fd, const void* data, std::size_t length, const sockaddr_storage& to, socklen_t toLength) {
    sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
}

void SendAck(int fd, std::uint16_t block, const sockaddr_storage& to, socklen_t length) {
    const char ack[4] = {0, OpAck, static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
    SendTo(fd, ack, sizeof ack, to, length);
}

// A stray sender (for instance a second transfer the server started for a repeated request) is told
// it has the wrong transfer ID, so it stops instead of retrying at us until it times out.
void SendUnknownTransfer(int fd, const sockaddr_storage& to, socklen_t length) {
    static const char error[] = "\0\5\0\5Unknown transfer ID";
    SendTo(fd, error, sizeof error, to, length);
}

struct Fnv1a {
    std::uint64_t value = 1469598103934665603ULL;
    void Add(const char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            value ^= static_cast<unsigned char>(data[i]);
            value *= 1099511628211ULL;
        }
    }
};

// Raises the soft open-files limit as far as needed (and, as root, the hard one). Returns the limit
// in force afterwards.
rlim_t RaiseOpenFiles(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return limit.rlim_cur;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    raised.rlim_max = std::max(limit.rlim_max, wanted);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised.rlim_cur = limit.rlim_max;
        raised.rlim_max = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

struct SmallExpectation {
    bool refusal = true;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};

bool ParseExpectation(const char* text, SmallExpectation& expect) {
    if (std::strcmp(text, "error") == 0)
        return true;
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return false;
    expect.refusal = false;
    expect.size = std::strtoull(text, nullptr, 10);
    expect.hash = std::strtoull(colon + 1, nullptr, 10);
    return true;
}

// Whether one answer is the one expected: the whole small file in DATA 1, or an ERROR for a refusal.
enum class Answer { Expected, Wrong, Lost };

bool AnswerMatches(const char* packet, ssize_t length, const SmallExpectation& expect) {
    if (length < 4)
        return false;
    if (expect.refusal)
        return Word(packet) == OpError;
    if (Word(packet) != OpData || Word(packet + 2) != 1 || static_cast<std::uint64_t>(length - 4) != expect.size)
        return false;
    Fnv1a hash;
    hash.Add(packet + 4, static_cast<std::size_t>(length - 4));
    return hash.value == expect.hash;
}

void DrainLateAnswers(int fd, char* buffer, std::size_t size) {
    while (recv(fd, buffer, size, MSG_DONTWAIT) >= 0) {
    }
}

Answer RequestOnce(int fd, const Address& server, const std::string& request, const SmallExpectation& expect) {
    static char buffer[70000];
    // An answer that came after its request was given up on must not pass for this one's.
    DrainLateAnswers(fd, buffer, sizeof buffer);
    SendTo(fd, request.data(), request.size(), server.storage, server.length);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
        return Answer::Lost;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got >= 4 && Word(buffer) == OpData)
        SendAck(fd, Word(buffer + 2), from, fromLength);
    return AnswerMatches(buffer, got, expect) ? Answer::Expected : Answer::Wrong;
}

// Requests take turns over a ring of sockets: each request is a new transfer with its own transfer
// ID, as from real clients, and a port comes round again only long after its transfer ended (a
// server may rightly ignore a repeat from an endpoint whose transfer is still running).
int RunSmall(const Address& server, const std::string& file, int count, const SmallExpectation& expect) {
    std::vector<UniqueFd> ring(256);
    for (auto& fd : ring) {
        fd.Reset(socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            std::perror("socket");
            return 2;
        }
    }
    const std::string request = Request(file, 512);
    int ok = 0, wrong = 0, lost = 0, sent = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    for (; sent < count && Clock::now() < deadline; ++sent) {
        switch (RequestOnce(ring[static_cast<std::size_t>(sent) % ring.size()].Get(), server, request, expect)) {
        case Answer::Expected: ++ok; break;
        case Answer::Wrong: ++wrong; break;
        case Answer::Lost: ++lost; break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int failed = count - ok;
    std::printf("requests=%d ok=%d failed=%d wrong=%d lost=%d unsent=%d seconds=%.6f rate=%.1f\n", count, ok,
                failed, wrong, lost, count - sent, seconds, sent / seconds);
    return failed == 0 ? 0 : 1;
}

struct Download {
    UniqueFd fd;
    std::uint16_t expected = 1;
    std::uint16_t lastAck = 0;
    std::uint64_t bytes = 0;
    Fnv1a hash;
    bool answered = false; // the server's transfer ID is known
    bool done = false;
    bool refused = false; // an ERROR before any data: a clean refusal
    bool broken = false;  // an ERROR or a malformed packet after the transfer began
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    Clock::time_point lastActivity;
    Clock::time_point finished;
};

struct ConcurrentResult {
    int exact = 0, inexact = 0, refused = 0, broken = 0, unfinished = 0, peakActive = 0;
    // DATA blocks that arrived again after they had been taken: sent once more by the server
    // although their ACK was on its way (or, rarely, lost).
    std::uint64_t duplicates = 0;
    double medianSeconds = 0; // when the median download was complete, from the start
};

class ConcurrentRun {
public:
    ConcurrentRun(const Address& server, const std::string& file, int clients, int blksize, int seconds)
        : server_(server), request_(Request(file, blksize)), blksize_(blksize), seconds_(seconds),
          downloads_(static_cast<std::size_t>(clients)) {}

    bool Open(std::string& error) {
        epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) {
            error = "epoll_create1 failed";
            return false;
        }
        for (std::size_t i = 0; i < downloads_.size(); ++i) {
            Download& d = downloads_[i];
            d.fd.Reset(socket(server_.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!d.fd) {
                error = "socket failed for client " + std::to_string(i) + ": " + std::strerror(errno);
                return false;
            }
            if (!BindSource(d.fd.Get(), static_cast<int>(i))) {
                error = "bind failed for client " + std::to_string(i) + ": " + std::strerror(errno);
                return false;
            }
            int size = 1 << 20;
            setsockopt(d.fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, d.fd.Get(), &event);
        }
        return true;
    }

    double Run() {
        const auto start = Clock::now();
        start_ = start;
        for (auto& d : downloads_) {
            SendTo(d.fd.Get(), request_.data(), request_.size(), server_.storage, server_.length);
            d.lastActivity = start;
        }
        remaining_ = static_cast<int>(downloads_.size());
        std::vector<epoll_event> events(1024);
        const auto deadline = start + std::chrono::seconds(seconds_);
        auto nextRecoveryScan = start;
        while (remaining_ > 0 && Clock::now() < deadline) {
            const int ready = epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < ready; ++e)
                Receive(downloads_[events[static_cast<std::size_t>(e)].data.u32]);
            const auto now = Clock::now();
            if (now >= nextRecoveryScan) {
                RecoverSilentDownloads(now);
                nextRecoveryScan = now + std::chrono::milliseconds(200);
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    ConcurrentResult Result(std::uint64_t expectedSize, std::uint64_t expectedHash) const {
        ConcurrentResult r;
        r.peakActive = peakActive_;
        r.duplicates = duplicates_;
        std::vector<double> finishes;
        for (const auto& d : downloads_)
            if (d.done && !d.refused && !d.broken)
                finishes.push_back(std::chrono::duration<double>(d.finished - start_).count());
        if (!finishes.empty()) {
            std::nth_element(finishes.begin(), finishes.begin() + finishes.size() / 2, finishes.end());
            r.medianSeconds = finishes[finishes.size() / 2];
        }
        for (const auto& d : downloads_) {
            if (d.refused)
                ++r.refused;
            else if (d.broken)
                ++r.broken;
            else if (!d.done)
                ++r.unfinished;
            else if (d.bytes == expectedSize && d.hash.value == expectedHash)
                ++r.exact;
            else
                ++r.inexact;
        }
        return r;
    }

private:
    bool BindSource(int fd, int index) {
        if (server_.family != AF_INET || index < ClientsPerSourceAddress)
            return true;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000100u + static_cast<std::uint32_t>(index / ClientsPerSourceAddress));
        return bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
    }

    void Finish(Download& d) {
        if (d.answered)
            --active_;
        d.done = true;
        d.finished = Clock::now();
        --remaining_;
    }

    void Receive(Download& d) {
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(d.fd.Get(), buffer_.data(), buffer_.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0)
                return;
            if (d.done) {
                // Our last ACK was lost: the server repeats its last block until told it arrived.
                if (d.answered && SameEndpoint(from, d.peer) && got >= 4 && Word(buffer_.data()) == OpData &&
                    Word(buffer_.data() + 2) == d.lastAck) {
                    ++duplicates_;
                    SendAck(d.fd.Get(), d.lastAck, d.peer, d.peerLength);
                }
                continue;
            }
            if (!d.answered) {
                d.answered = true;
                d.peer = from;
                d.peerLength = fromLength;
                peakActive_ = std::max(peakActive_, ++active_);
            } else if (!SameEndpoint(from, d.peer)) {
                SendUnknownTransfer(d.fd.Get(), from, fromLength);
                continue;
            }
            d.lastActivity = Clock::now();
            Handle(d, buffer_.data(), got);
        }
    }

    void Handle(Download& d, const char* packet, ssize_t length) {
        const std::uint16_t opcode = length >= 4 ? Word(packet) : 0;
        if (opcode == OpOack && d.expected == 1) {
            SendAck(d.fd.Get(), 0, d.peer, d.peerLength);
            return;
        }
        if (opcode != OpData) {
            (opcode == OpError && d.bytes == 0 && d.expected == 1 ? d.refused : d.broken) = true;
            Finish(d);
            return;
        }
        const std::uint16_t block = Word(packet + 2);
        if (block != d.expected) {
            if (d.expected != 1 && static_cast<std::uint16_t>(d.expected - block) <= 0x8000)
                ++duplicates_; // a block taken before
            // A repeat of the block acknowledged last means our ACK was lost: acknowledge it again.
            if (block == d.lastAck && d.expected != 1)
                SendAck(d.fd.Get(), d.lastAck, d.peer, d.peerLength);
            return;
        }
        const auto payload = static_cast<std::size_t>(length - 4);
        d.hash.Add(packet + 4, payload);
        d.bytes += payload;
        SendAck(d.fd.Get(), block, d.peer, d.peerLength);
        d.lastAck = block;
        ++d.expected;
        if (payload < static_cast<std::size_t>(blksize_))
            Finish(d);
    }

    // A request or an ACK lost on the way (a burst of requests overflows any server's receive
    // buffer) is sent again after a second of silence, as a real client would.
    void RecoverSilentDownloads(Clock::time_point now) {
        for (auto& d : downloads_) {
            if (d.done || now - d.lastActivity < std::chrono::seconds(1))
                continue;
            d.lastActivity = now;
            if (!d.answered)
                SendTo(d.fd.Get(), request_.data(), request_.size(), server_.storage, server_.length);
            else
                SendAck(d.fd.Get(), d.lastAck, d.peer, d.peerLength);
        }
    }

    Address server_;
    std::string request_;
    int blksize_;
    int seconds_;
    std::vector<Download> downloads_;
    UniqueFd epoll_;
    std::vector<char> buffer_ = std::vector<char>(70000);
    Clock::time_point start_;
    std::uint64_t duplicates_ = 0;
    int remaining_ = 0;
    int active_ = 0;
    int peakActive_ = 0;
};

int RunConcurrent(const Address& server, const std::string& file, int clients, int blksize,
                  std::uint64_t expectedSize, std::uint64_t expectedHash, int giveUpSeconds) {
    const rlim_t openFiles = RaiseOpenFiles(static_cast<rlim_t>(clients) + 64);
    ConcurrentRun run(server, file, clients, blksize, giveUpSeconds);
    std::string error;
    if (!run.Open(error)) {
        std::fprintf(stderr, "tftp_load: %s (open-files limit %llu)\n", error.c_str(),
                     static_cast<unsigned long long>(openFiles));
        return 2;
    }
    const double seconds = run.Run();
    const ConcurrentResult r = run.Result(expectedSize, expectedHash);
    std::printf("clients=%d exact=%d refused=%d inexact=%d broken=%d unfinished=%d failed=%d peak_active=%d "
                "nofile=%llu duplicates=%llu median_seconds=%.6f seconds=%.6f\n",
                clients, r.exact, r.refused, r.inexact, r.broken, r.unfinished, clients - r.exact - r.refused,
                r.peakActive, static_cast<unsigned long long>(openFiles),
                static_cast<unsigned long long>(r.duplicates), r.medianSeconds, seconds);
    return r.exact == clients ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr, "usage: tftp_load small <address> <port> <file> <count> error|<size>:<fnv1a>\n"
                         "       tftp_load concurrent <address> <port> <file> <clients> <blksize> <size> <fnv1a> "
                         "[<seconds>]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Address server;
    if (argc < 4 || !MakeAddress(argv[2], std::atoi(argv[3]), server))
        return Usage();
    SmallExpectation expect;
    if (argc == 7 && std::strcmp(argv[1], "small") == 0 && ParseExpectation(argv[6], expect))
        return RunSmall(server, argv[4], std::atoi(argv[5]), expect);
    if ((argc == 9 || argc == 10) && std::strcmp(argv[1], "concurrent") == 0)
        return RunConcurrent(server, argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                             std::strtoull(argv[7], nullptr, 10), std::strtoull(argv[8], nullptr, 10),
                             argc == 10 ? std::max(1, std::atoi(argv[9])) : 300);
    return Usage();
}
