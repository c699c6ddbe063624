#pragma once
// A transfer run against a scripted loopback client: the transfer is built directly with the
// client's port, and its end is awaited through OnFinished.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Settings.h"
#include "common/base/Types.h"
#include "core/engine/Transfer.h"
#include "core/engine/TransferEngine.h"
#include "core/protocol/Packet.h"
#include "support/TestSupport.h"

namespace tarnvale::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OptionList = std::vector<std::pair<std::string, std::string>>;

// The time-out of a transfer that is meant to time out or retry here: long against a loopback round
// trip, short enough that each wait costs a fraction of a second.
inline constexpr std::chrono::milliseconds ShortTimeout{100 * SanitizerSlowdown};
// What a loaded machine may add to a wait measured against that time-out.
inline constexpr std::chrono::milliseconds Slack{500 * SanitizerSlowdown};
// How long to listen for a packet that must not come, from a transfer whose time-out is longer.
inline constexpr std::chrono::milliseconds Quiet{100 * SanitizerSlowdown};

// The options a request carrying these pairs asks for, as the request parser reads them.
inline TTFTPOptions RequestedOptions(const OptionList& options) {
    TRequest request;
    EXPECT_TRUE(ParseReadRequest(Request(1, "x", "octet", options), request));
    return request.Options;
}

inline std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

struct Outcome {
    TTransferStats Stats;
    Clock::time_point At;
};

class TransferRun {
public:
    TransferRun(const TTransferPolicy& policy, TTransferDirection direction, const std::string& localPath,
                const UdpClient& client, const OptionList& options = {},
                const std::string& clientIP = "127.0.0.1") {
        transfer_ = std::make_unique<TTFTPTransfer>(7, clientIP, client.Port(), direction, "file.bin",
                                                    localPath, "octet", RequestedOptions(options), policy);
        finished_ = promise_.get_future();
        transfer_->OnFinished = [this](TTFTPTransfer& transfer) {
            promise_.set_value(Outcome{transfer.Stats(), Clock::now()});
        };
    }

    // Starts the transfer on the engine's loops (the shared engine's by default); the first packet
    // goes to the client at once. Started() is taken before, so that no wait measured from it can
    // look shorter than it was.
    void Start(TTransferEngine* engine = nullptr) {
        std::string error;
        started_ = Clock::now();
        ASSERT_TRUE(transfer_->Start(error, engine)) << error;
    }

    std::uint16_t Port() const { return transfer_->LocalPort(); }
    TTFTPTransfer& Transfer() { return *transfer_; }
    Clock::time_point Started() const { return started_; }

    bool HasFinished() const { return finished_.wait_for(0ms) == std::future_status::ready; }

    // The stats handed over in OnFinished, or nullopt when it did not run in time.
    std::optional<Outcome> Wait(std::chrono::milliseconds timeout = 10s) {
        if (!outcome_ && finished_.wait_for(timeout) == std::future_status::ready)
            outcome_ = finished_.get();
        return outcome_;
    }

private:
    std::promise<Outcome> promise_;
    std::future<Outcome> finished_;
    std::optional<Outcome> outcome_;
    Clock::time_point started_;
    // Last, so that the transfer is stopped and let go of before the promise goes away.
    std::unique_ptr<TTFTPTransfer> transfer_;
};

// Runs each row of a table on a thread of its own and waits for them all, so that rows that mostly
// wait out time-outs (or for round trips) take together about as long as the slowest alone. Each
// row reports its failures as usual; a SCOPED_TRACE holds for its own thread.
template <typename Row, typename Body>
void RunRowsAtOnce(const std::vector<Row>& rows, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        threads.emplace_back([&body, &rows, i] { body(rows[i]); });
    for (std::thread& thread : threads)
        thread.join();
}

// The 16-bit number a block carries on the wire.
inline std::uint16_t Wire(std::uint32_t block) {
    return static_cast<std::uint16_t>(block & 0xFFFF);
}

// Block sizes a file of `size` bytes is cut into: every block full, the last one shorter (maybe empty).
inline std::vector<std::size_t> ExpectedBlockSizes(std::size_t size, std::size_t blockSize) {
    std::vector<std::size_t> sizes(size / blockSize, blockSize);
    sizes.push_back(size % blockSize);
    return sizes;
}

struct ReceivedFile {
    bool Complete = false;
    std::string Content;
    std::vector<std::size_t> BlockSizes;
    int DataPackets = 0; // every DATA packet, repeats included
    std::optional<Datagram> Error;
};

// Receives the file as a client that acknowledges every `window`-th block and the final one, and, as
// windowed clients do, answers a block out of sequence (a gap, or a repeat) with the last block it
// holds in order. Block numbers are counted in 32 bits so that a file past 65535 blocks is checked
// across the rollover. A client that reads late (pauseAfterAck) lets each window arrive whole in its
// receive queue before it reads any of it, as one that shares the server's CPU does.
inline ReceivedFile ReceiveFile(UdpClient& client, std::uint16_t port, std::size_t blockSize, unsigned window,
                                std::uint32_t firstBlock = 1, std::chrono::milliseconds wait = 3s,
                                std::chrono::milliseconds pauseAfterAck = 0ms) {
    ReceivedFile file;
    std::uint32_t expected = firstBlock;
    unsigned sinceAck = 0;
    for (int packets = 0; packets < 4'000'000; ++packets) {
        const auto datagram = client.Receive(wait);
        if (!datagram)
            return file;
        if (datagram->Opcode() == opERROR) {
            file.Error = datagram;
            return file;
        }
        if (datagram->Opcode() != opDATA)
            continue;
        ++file.DataPackets;
        if (datagram->Block() != Wire(expected)) {
            if (window > 1) {
                client.SendTo(port, Ack(Wire(expected - 1)));
                sinceAck = 0;
            }
            continue;
        }
        const std::string_view payload = datagram->Payload();
        file.Content.append(payload);
        file.BlockSizes.push_back(payload.size());
        const bool final = payload.size() < blockSize;
        if (final || ++sinceAck == window) {
            client.SendTo(port, Ack(Wire(expected)));
            sinceAck = 0;
            if (!final)
                std::this_thread::sleep_for(pauseAfterAck);
        }
        ++expected;
        if (final) {
            file.Complete = true;
            return file;
        }
    }
    return file;
}

struct SentFile {
    bool Acknowledged = false; // the final block's ACK arrived
    std::uint32_t LastBlockSent = 0;
    std::vector<std::uint16_t> Acks;
    std::optional<Datagram> Error;
};

// Sends content from block `firstBlock` on, `window` blocks at a time, each window answered by an
// ACK that moves the next window just past the acknowledged block; a silent second re-sends the
// window. Returns as soon as the final block is acknowledged, so that the caller can look at the
// disk before anything else happens.
inline SentFile SendFile(UdpClient& client, std::uint16_t port, const std::string& content,
                         std::size_t blockSize, unsigned window, std::uint32_t firstBlock = 1) {
    SentFile sent;
    const std::uint32_t finalBlock = static_cast<std::uint32_t>(content.size() / blockSize + 1);
    std::uint32_t base = firstBlock;
    for (int silentRounds = 0; silentRounds < 4;) {
        const std::uint32_t end = std::min<std::uint32_t>(finalBlock, base + window - 1);
        for (std::uint32_t block = base; block <= end; ++block) {
            const std::size_t offset = std::size_t{blockSize} * (block - 1);
            client.SendTo(port, Data(Wire(block), std::string_view(content).substr(offset, blockSize)));
            sent.LastBlockSent = block;
        }
        bool moved = false;
        for (int packets = 0; packets < 100 && !moved; ++packets) {
            const auto datagram = client.Receive(2s);
            if (!datagram)
                break;
            if (datagram->Opcode() == opERROR) {
                sent.Error = datagram;
                return sent;
            }
            if (datagram->Opcode() != opACK)
                continue;
            sent.Acks.push_back(datagram->Block());
            // Only an ACK of a block of this window moves it; anything else is older.
            for (std::uint32_t block = base; block <= end && !moved; ++block) {
                if (Wire(block) != datagram->Block())
                    continue;
                if (block == finalBlock) {
                    sent.Acknowledged = true;
                    return sent;
                }
                base = block + 1;
                moved = true;
            }
        }
        silentRounds = moved ? 0 : silentRounds + 1;
    }
    return sent;
}

// Settings for a transfer test: root in the temporary directory.
inline TSettings FastSettings(const TempDir& dir, std::int32_t timeoutSeconds = 1,
                              std::int32_t retryCount = 1) {
    TSettings settings(dir.File("settings.ini"));
    settings.RootDirectory = dir.Path();
    settings.TimeoutSeconds = timeoutSeconds;
    settings.RetryCount = retryCount;
    settings.MaxFileSizeMB = 0;
    settings.FileConflictMode = 0;
    return settings;
}

// The policy the settings give, waiting `timeout` for the client instead of whole seconds; zero keeps
// the configured TimeoutSeconds.
inline TTransferPolicy PolicyWith(const TSettings& settings, std::chrono::microseconds timeout) {
    TTransferPolicy policy = TransferPolicyFrom(settings);
    if (timeout.count() > 0)
        policy.TimeoutUs = static_cast<std::uint64_t>(timeout.count());
    return policy;
}

} // namespace tarnvale::test
