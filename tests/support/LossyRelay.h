#pragma once
// A fault-injecting UDP relay on loopback, standing between one TFTP client and the server. The
// client sends its request to Port(); the relay forwards it to the listening port from a socket of
// its own, so the server sees the relay as its client. Every port the server answers from gets a
// port of its own on the client's side, so the client sees the change of port just as it would on a
// direct path, and whatever the client sends to that port goes on to the server's port behind it.
//
// In each direction the relay drops, duplicates and holds back (so that later datagrams overtake)
// a share of the datagrams. The decisions come from std::mt19937 streams seeded per direction from
// the plan's seed, one fixed number of draws per datagram, so the n-th datagram of a direction
// always meets the same fate and a failing case reproduces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/UniqueFd.h"

namespace tarnvale::test {

struct FaultPlan {
    double Loss = 0;      // share of datagrams dropped
    double Duplicate = 0; // share delivered twice, the copy up to 2 ms later
    double Reorder = 0;   // share held back by 1..MaxDelayMs ms, so that later ones overtake them
    int MaxDelayMs = 0;
    std::uint32_t Seed = 1;
    // After the server has sent this many datagrams, nothing passes any more in either direction;
    // 0 never cuts the path.
    int CutAfterServerPackets = 0;
};

// What went through the relay for one of the server's ports.
struct ServerPortTraffic {
    // Sent by the server from this port, counted before any fault.
    int Data = 0;
    int Acks = 0;
    int OAcks = 0;
    int Errors = 0;
    // Delivered to this port (copies included).
    int DataDelivered = 0;
    int AcksDelivered = 0;
    // ACKs delivered that named a block above every ACK delivered before (ACK 0 counts for the first).
    int NewHighAcks = 0;
    // ACKs delivered that named the highest block acknowledged before them.
    int RepeatedAcks = 0;
    std::int64_t HighestAck = -1;
};

class LossyRelay {
public:
    LossyRelay(std::uint16_t serverPort, FaultPlan plan);
    ~LossyRelay(); // stops the thread
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // Where the client sends its request.
    std::uint16_t Port() const { return frontPort_; }
    // The port the server sees as its client's.
    std::uint16_t BackPort() const { return backPort_; }
    // By the server's source port.
    std::map<std::uint16_t, ServerPortTraffic> Traffic() const;
    // The server's port behind a port the client saw; 0 when there is none.
    std::uint16_t ServerPortBehind(std::uint16_t clientSidePort) const;
    int Dropped() const { return dropped_.load(); }
    int Duplicated() const { return duplicated_.load(); }
    int HeldBack() const { return heldBack_.load(); }

private:
    struct Pending {
        std::chrono::steady_clock::time_point At;
        std::uint64_t Order;
        int Fd;
        std::uint16_t Port;
        std::string Bytes;
        bool ToServer;
        std::uint16_t ServerPort;
        bool operator>(const Pending& other) const {
            return At != other.At ? At > other.At : Order > other.Order;
        }
    };

    void Run();
    // One datagram each; false when none was waiting.
    bool FromClient(int fd, std::uint16_t serverPort);
    bool FromServer();
    void Schedule(int fd, std::uint16_t port, std::string bytes, bool toServer, std::uint16_t serverPort);
    void Deliver(const Pending& pending);
    int FrontFor(std::uint16_t serverPort);

    const std::uint16_t serverPort_;
    const FaultPlan plan_;
    UniqueFd front_; // receives the client's requests
    UniqueFd back_;  // talks to the server
    std::uint16_t frontPort_ = 0;
    std::uint16_t backPort_ = 0;
    std::uint16_t clientPort_ = 0;
    std::map<std::uint16_t, UniqueFd> fronts_;  // one per server port
    std::map<int, std::uint16_t> serverPortOf_; // front fd -> server port
    std::mt19937 toServerRandom_;
    std::mt19937 toClientRandom_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
    std::uint64_t order_ = 0;
    int serverPackets_ = 0;
    std::vector<char> buffer_;

    mutable std::mutex statsLock_;
    std::map<std::uint16_t, ServerPortTraffic> traffic_;
    std::map<std::uint16_t, std::uint16_t> behind_; // client-side port -> server port
    std::atomic<int> dropped_{0};
    std::atomic<int> duplicated_{0};
    std::atomic<int> heldBack_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace tarnvale::test
