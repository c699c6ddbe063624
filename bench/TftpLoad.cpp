// Load generator for the benchmark: many small requests in a row, or many lock-step downloads at
// once, driven from one thread with epoll so the client costs as little as possible.
//
//   tftp_load small      <address> <port> <file> <count>
//   tftp_load concurrent <address> <port> <file> <clients> <blksize> <expected-size> <expected-fnv1a>
//
// Prints one line of "key=value" results.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

Address MakeAddress(const char* text, int port) {
    Address a;
    if (std::strchr(text, ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        a.length = sizeof *v6;
        a.family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, text, &v4->sin_addr);
        a.length = sizeof *v4;
    }
    return a;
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

void SendAck(int fd, std::uint16_t block, const sockaddr_storage& to, socklen_t length) {
    const char ack[4] = {0, 4, static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
    sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&to), length);
}

int RunSmall(const char* address, int port, const std::string& file, int count) {
    const Address server = MakeAddress(address, port);
    const int fd = socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string request = Request(file, 512);
    char buffer[70000];
    int ok = 0, errors = 0, lost = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server.storage),
               server.length);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            ++lost;
            continue;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got >= 4 && Word(buffer) == 3) {
            SendAck(fd, Word(buffer + 2), from, fromLength);
            ++ok;
        } else {
            ++errors;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("requests=%d data=%d errors=%d lost=%d seconds=%.6f rate=%.1f\n", count, ok, errors, lost, seconds,
                count / seconds);
    close(fd);
    return 0;
}

struct Download {
    int fd = -1;
    std::uint16_t expected = 1;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 1469598103934665603ULL;
    bool done = false;
    bool failed = false;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    Clock::time_point lastActivity;
    std::uint16_t lastAck = 0;
    bool started = false;
};

void Hash(std::uint64_t& hash, const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
}

int RunConcurrent(const char* address, int port, const std::string& file, int clients, int blksize,
                  std::uint64_t expectedSize, std::uint64_t expectedHash) {
    const Address server = MakeAddress(address, port);
    const std::string request = Request(file, blksize);
    std::vector<Download> downloads(static_cast<std::size_t>(clients));
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < clients; ++i) {
        Download& d = downloads[static_cast<std::size_t>(i)];
        d.fd = socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int size = 1 << 20;
        setsockopt(d.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, d.fd, &event);
    }
    const auto start = Clock::now();
    for (auto& d : downloads) {
        sendto(d.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server.storage),
               server.length);
        d.lastActivity = start;
    }
    int remaining = clients;
    std::vector<char> buffer(70000);
    std::vector<epoll_event> events(256);
    const auto deadline = start + std::chrono::seconds(300);
    while (remaining > 0 && Clock::now() < deadline) {
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
        for (int e = 0; e < ready; ++e) {
            Download& d = downloads[events[static_cast<std::size_t>(e)].data.u32];
            for (;;) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t got = recvfrom(d.fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got < 0)
                    break;
                if (d.done)
                    continue;
                d.peer = from;
                d.peerLength = fromLength;
                d.lastActivity = Clock::now();
                const std::uint16_t opcode = got >= 2 ? Word(buffer.data()) : 0;
                if (opcode == 6) { // OACK
                    d.started = true;
                    SendAck(d.fd, 0, from, fromLength);
                    continue;
                }
                if (opcode != 3 || got < 4) {
                    d.done = d.failed = true;
                    --remaining;
                    continue;
                }
                d.started = true;
                const std::uint16_t block = Word(buffer.data() + 2);
                if (block == d.expected) {
                    const std::size_t length = static_cast<std::size_t>(got) - 4;
                    Hash(d.hash, buffer.data() + 4, length);
                    d.bytes += length;
                    SendAck(d.fd, block, from, fromLength);
                    d.lastAck = block;
                    ++d.expected;
                    if (length < static_cast<std::size_t>(blksize)) {
                        d.done = true;
                        --remaining;
                    }
                } else {
                    SendAck(d.fd, d.lastAck, from, fromLength);
                }
            }
        }
        // Recover lost packets after a second of silence.
        const auto now = Clock::now();
        for (auto& d : downloads) {
            if (d.done || now - d.lastActivity < std::chrono::seconds(1))
                continue;
            d.lastActivity = now;
            if (!d.started)
                sendto(d.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server.storage),
                       server.length);
            else
                SendAck(d.fd, d.lastAck, d.peer, d.peerLength);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int exact = 0, failed = 0;
    for (auto& d : downloads) {
        if (d.done && !d.failed && d.bytes == expectedSize && d.hash == expectedHash)
            ++exact;
        if (d.failed || !d.done)
            ++failed;
        close(d.fd);
    }
    close(epoll);
    std::printf("clients=%d exact=%d failed=%d seconds=%.6f\n", clients, exact, failed, seconds);
    return exact == clients ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "small") == 0)
        return RunSmall(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    if (argc >= 9 && std::strcmp(argv[1], "concurrent") == 0)
        return RunConcurrent(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                             std::strtoull(argv[7], nullptr, 10), std::strtoull(argv[8], nullptr, 10));
    std::fprintf(stderr, "usage: tftp_load small <address> <port> <file> <count>\n"
                         "       tftp_load concurrent <address> <port> <file> <clients> <blksize> <size> <fnv1a>\n");
    return 2;
}
