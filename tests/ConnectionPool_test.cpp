/*
 * Tests the TFTP connection pool by playing the client side by hand over loopback UDP sockets.
 * Each test builds a pool over a temporary root that holds a random 3000-byte file, and routes the
 * pool's log, start and end events into a recorder that the assertions read back. Every request
 * gets its own client socket, bound to the request's address, so per-address limits and
 * repeated-request detection see distinct client ports. The tests cover admission limits and their
 * refusals, ID numbering, when an ended or lingering transfer stops holding a slot, the text and
 * order of events, re-entrant handlers, cancellation and destruction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "common/TypeNames.h"
#include "core/ConnectionPool.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With the default 512-byte blocks a 3000-byte download takes six DATA blocks: five full ones
// (2560 bytes) and a final one of 440 bytes.
constexpr std::size_t FileSize = 3000;

// Uses the steady clock, so the timing assertions do not move if the wall clock is adjusted during
// a test.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Plays the client of a download that the pool started without a request: acknowledges every DATA
// block until the short one. Returns the bytes, or nothing when the transfer stopped answering.
std::optional<std::string> AcknowledgeDownload(UdpClient& client) {
    std::string content;
    std::uint16_t expected = 1;
    // A 3000-byte file needs six blocks at 512 bytes, so a cap of 100 packets is never reached by
    // a working transfer; it only stops a loop of retransmissions from running on.
    for (int packets = 0; packets < 100; ++packets) {
        auto datagram = client.Receive(3s);
        // A time-out, or any packet other than DATA (opcode 3), such as an ERROR, ends the walk
        // with no content.
        if (!datagram || datagram->Opcode() != 3)
            return std::nullopt;
        // A repeated earlier block, sent again because an ACK was late, is dropped rather than
        // appended twice.
        if (datagram->Block() != expected)
            continue;
        content.append(datagram->Payload());
        client.SendTo(datagram->Port, Ack(expected));
        // In TFTP a payload shorter than 512 bytes marks the last block. The ACK for it has
        // already been sent, so the server can finish.
        if (datagram->Payload().size() < 512)
            return content;
        ++expected;
    }
    return std::nullopt;
}

// The first packet from the transfer, which tells its port.
std::optional<Datagram> FirstPacket(UdpClient& client) {
    return client.Receive(3s);
}

// Owns the temporary root, the settings the pool reads, the client sockets and the event recorder.
// Tests change settings_ after the pool exists and expect the new limits to be honoured, so the
// pool reads them at admission time.
class ConnectionPoolTest : public ::testing::Test {
protected:
    // A two-second time-out with one retry keeps transfers that a test leaves unanswered short, so
    // they end well within the tests' three-second waits.
    void SetUp() override {
        GlobalLanguage().SetLanguage("English");
        settings_.RootDirectory = dir_.Path();
        settings_.TimeoutSeconds = 2;
        settings_.RetryCount = 1;
        WriteFile(dir_.File("a.bin"), RandomBytes(FileSize));
        pool_ = NewPool();
    }

    // The pool is destroyed before the recorder and the client sockets, because its handlers write
    // into events_ and destruction still raises end events. The language is reset because some
    // tests switch it to German.
    void TearDown() override {
        pool_.reset();
        GlobalLanguage().SetLanguage("English");
    }

    // Each handler captures this and forwards to events_, so a pool made here must not outlive the
    // fixture.
    std::unique_ptr<TTFTPConnectionPool> NewPool() {
        auto pool = std::make_unique<TTFTPConnectionPool>(settings_);
        pool->OnLog = [this](const TLogEntry& entry) { events_.Log(entry); };
        pool->OnTransferStarted = [this](const TTransferStats& stats) { events_.Started(stats); };
        pool->OnTransferEnded = [this](const TTransferStats& stats) { events_.Ended(stats); };
        return pool;
    }

    // A client socket of its own for every request, as real clients have, bound to the request's
    // address, so that a transfer from 127.0.0.2 really talks to 127.0.0.2.
    UdpClient& NewClient(const std::string& address) {
        // Sockets are held by unique_ptr in a per-address vector, so references returned earlier
        // stay valid when more requests from the same address are added.
        auto& sockets = clients_[address];
        sockets.push_back(std::make_unique<UdpClient>(address));
        return *sockets.back();
    }

    // The client of the latest request from the address, or of an earlier one by its index.
    UdpClient& ClientFor(const std::string& address, std::size_t index = SIZE_MAX) {
        auto& sockets = clients_[address];
        if (sockets.empty())
            return NewClient(address);
        // SIZE_MAX stands for "latest". An index past the end throws from at() instead of reading
        // beyond the vector.
        return *sockets.at(index == SIZE_MAX ? sockets.size() - 1 : index);
    }

    // Admits a request as if it came from the given client socket's port, so that the pool's
    // packets reach that socket. The refusal text goes to the caller, and no admission in these
    // tests may produce an error text.
    TTFTPTransfer* AdmitFrom(UdpClient& client, const std::string& address, std::string& refusal,
                             TTransferDirection direction = tdGet, const std::string& name = "a.bin") {
        std::string error;
        TTFTPTransfer* transfer = pool_->AddTransfer(address, client.Port(), direction, name, dir_.File(name),
                                                     "octet", TTFTPOptions{}, refusal, error);
        EXPECT_EQ(error, "");
        return transfer;
    }

    TTFTPTransfer* Admit(const std::string& address, std::string& refusal,
                         TTransferDirection direction = tdGet, const std::string& name = "a.bin") {
        return AdmitFrom(NewClient(address), address, refusal, direction, name);
    }

    // Admits a request from 127.0.0.1 that carries options, as the listener would parse them.
    TTFTPTransfer* AdmitWithOptions(TTransferDirection direction, const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& options) {
        TRequest request;
        // The options are taken from a parsed read request even for uploads, because only
        // request.Options is passed on and the direction is given separately.
        EXPECT_TRUE(ParseReadRequest(Request(1, name, "octet", options), request));
        std::string refusal;
        std::string error;
        TTFTPTransfer* transfer = pool_->AddTransfer("127.0.0.1", ClientFor("127.0.0.1").Port(), direction, name,
                                                     dir_.File(name), "octet", request.Options, refusal, error);
        EXPECT_NE(transfer, nullptr) << refusal << error;
        return transfer;
    }

    TTFTPTransfer* Admit(const std::string& address, TTransferDirection direction = tdGet,
                         const std::string& name = "a.bin") {
        std::string refusal;
        TTFTPTransfer* transfer = Admit(address, refusal, direction, name);
        EXPECT_NE(transfer, nullptr) << refusal;
        return transfer;
    }

    TempDir dir_;
    // Declared after dir_, because members are built in declaration order and this initializer
    // already needs dir_. The file is never written in the root.
    TSettings settings_{dir_.File("absent.ini")};
    std::map<std::string, std::vector<std::unique_ptr<UdpClient>>> clients_;
    EventRecorder events_;
    // Declared last, so it is also the first member destroyed if TearDown has not already released
    // it.
    std::unique_ptr<TTFTPConnectionPool> pool_;
};

// Each case first fills the pool with its running transfers, then asks for one more PUT of
// new.bin. A refusal must leave every count unchanged, raise no start event, log exactly one
// warning, and create no file.
TEST_F(ConnectionPoolTest, AdmissionLimits) {
    struct Case {
        const char* name;
        std::int32_t maxConnections;
        std::int32_t maxPerAddress;
        std::vector<std::string> running;
        std::string from;
        std::string refusal; // empty: admitted
    };
    const std::vector<std::string> fiveFromOne(5, "127.0.0.1");
    const Case cases[] = {
        {"both limits broken: the global one is reported",
         2,
         1,
         {"127.0.0.1", "127.0.0.2"},
         "127.0.0.1",
         "Maximum connections reached (2)"},
        {"per-address limit", 3, 1, {"127.0.0.1"}, "127.0.0.1", "Maximum connections per IP reached (1)"},
        {"another address is still admitted", 3, 1, {"127.0.0.1"}, "127.0.0.2", ""},
        {"sixth from one address", 50, 5, fiveFromOne, "127.0.0.1", "Maximum connections per IP reached (5)"},
        {"sixth from one address, other address", 50, 5, fiveFromOne, "127.0.0.3", ""},
        {"global limit 0", 0, 5, {}, "127.0.0.1", "Maximum connections reached (0)"},
        {"per-address limit 0", 5, 0, {}, "127.0.0.1", "Maximum connections per IP reached (0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pool for every case, so transfers and counts from the previous case do not carry
        // over.
        pool_.reset();
        events_.Clear();
        settings_.MaxConnections = c.maxConnections;
        settings_.MaxConnectionsPerIP = c.maxPerAddress;
        pool_ = NewPool();
        for (const std::string& address : c.running)
            ASSERT_NE(Admit(address), nullptr);
        const int active = pool_->ActiveCount();
        const int counted = pool_->AddressCount(c.from);
        const std::size_t logged = events_.Logs().size();

        // Seeded with a non-empty value, so the admitted branch proves that AddTransfer clears the
        // refusal text rather than leaving it untouched.
        std::string refusal = "stale";
        TTFTPTransfer* transfer = Admit(c.from, refusal, tdPut, "new.bin");
        if (c.refusal.empty()) {
            EXPECT_NE(transfer, nullptr);
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(pool_->AddressCount(c.from), counted + 1);
            continue;
        }
        EXPECT_EQ(transfer, nullptr);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(pool_->ActiveCount(), active);
        EXPECT_EQ(pool_->AddressCount(c.from), counted);
        // The start events are only those of the transfers admitted beforehand; the refused
        // request announced nothing.
        EXPECT_EQ(events_.StartedTransfers().size(), c.running.size());
        const auto logs = events_.Logs();
        ASSERT_EQ(logs.size(), logged + 1);
        EXPECT_EQ(logs.back().Level, llWarning);
        EXPECT_EQ(logs.back().Message, c.refusal);
        EXPECT_EQ(logs.back().ClientIP, c.from);
        EXPECT_EQ(logs.back().Filename, "new.bin");
        EXPECT_EQ(logs.back().Direction, tdPut);
        EXPECT_EQ(logs.back().BytesTransferred, 0);
        EXPECT_FALSE(FileExists(dir_.File("new.bin")));
    }
}

// The pool was built in SetUp with the default limits; lowering MaxConnections to 0 afterwards
// must still refuse the request. The caller gets English text, while the log handler receives the
// catalogue's German wording.
TEST_F(ConnectionPoolTest, RefusalTextStaysEnglishWhileTheLogIsTranslated) {
    GlobalLanguage().SetLanguage("German");
    settings_.MaxConnections = 0;
    std::string refusal;
    EXPECT_EQ(Admit("127.0.0.1", refusal), nullptr);
    EXPECT_EQ(refusal, "Maximum connections reached (0)");
    const auto logs = events_.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Message, "Maximale Anzahl an Verbindungen erreicht (0)");
}

// Two refusals sit between the first and second admission, and one more follows the third, yet the
// IDs run 1, 2, 3 without gaps. The start events announce the same IDs in the same order.
TEST_F(ConnectionPoolTest, IdsCountFromOneAndRefusalsConsumeNone) {
    settings_.MaxConnections = 3;
    settings_.MaxConnectionsPerIP = 1;
    std::vector<std::int32_t> ids;
    std::string refusal;
    ids.push_back(Admit("127.0.0.1")->ID());
    EXPECT_EQ(Admit("127.0.0.1", refusal), nullptr);
    EXPECT_EQ(Admit("127.0.0.1", refusal), nullptr);
    ids.push_back(Admit("127.0.0.2")->ID());
    ids.push_back(Admit("127.0.0.3")->ID());
    EXPECT_EQ(Admit("127.0.0.4", refusal), nullptr);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3}));
    std::vector<std::int32_t> announced;
    for (const TTransferStats& stats : events_.StartedTransfers())
        announced.push_back(stats.TransferID);
    EXPECT_EQ(announced, ids);
}

TEST_F(ConnectionPoolTest, EndedTransferHoldsNoSlotThoughItIsNotYetCleanedUp) {
    settings_.MaxConnections = 1;
    settings_.MaxConnectionsPerIP = 1;
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    ASSERT_TRUE(AcknowledgeDownload(ClientFor("127.0.0.1")));
    ASSERT_TRUE(events_.WaitForEnded(1, 3s));

    // The ended download still occupies the pool (ActiveCount 1) until Cleanup, but it no longer
    // counts as running or against its address.
    EXPECT_EQ(pool_->ActiveCount(), 1);
    EXPECT_EQ(pool_->RunningCount(), 0);
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 0);
    // Neither limit counts the ended transfer: another address and the same one are admitted.
    std::string refusal;
    EXPECT_NE(Admit("127.0.0.2", refusal), nullptr) << refusal;
    EXPECT_EQ(Admit("127.0.0.3", refusal), nullptr);
    EXPECT_EQ(refusal, "Maximum connections reached (1)");
    settings_.MaxConnections = 2;
    EXPECT_NE(Admit("127.0.0.1", refusal), nullptr) << refusal;
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 1);
    EXPECT_EQ(pool_->RunningCount(), 2);

    // Cleanup releases the ended one (its thread may need a moment to return) and keeps the running ones.
    const auto start = Clock::now();
    // Cleanup is retried for up to three seconds because the ended transfer can be released only
    // once its thread has returned. Afterwards the two running transfers must remain.
    while (pool_->ActiveCount() != 2 && MillisecondsSince(start) < 3000) {
        pool_->Cleanup();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool_->ActiveCount(), 2);
}

TEST_F(ConnectionPoolTest, FinishedUploadHoldsNoSlotWhileItLingers) {
    // After its final ACK an upload stays to answer a repeated final block; it must not keep others
    // out meanwhile.
    settings_.MaxConnections = 1;
    settings_.MaxConnectionsPerIP = 1;
    settings_.TimeoutSeconds = 5;
    ASSERT_NE(Admit("127.0.0.1", tdPut, "up.bin"), nullptr);
    UdpClient& uploader = ClientFor("127.0.0.1");
    // An upload's first packet is the server's ACK of block 0, and it carries the transfer's port
    // that the client must answer.
    const auto ack0 = FirstPacket(uploader);
    ASSERT_TRUE(ack0);
    // A 15-byte payload is shorter than 512 bytes, so this single block is the final one and the
    // server's ACK 1 completes the upload.
    uploader.SendTo(ack0->Port, Data(1, "short and final"));
    ASSERT_TRUE(
        uploader.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 4 && d.Block() == 1; }));
    ASSERT_TRUE(events_.WaitForEnded(1, 2s));

    // Still lingering (its thread has not returned), yet both limits admit the next upload at once.
    pool_->Cleanup();
    EXPECT_EQ(pool_->ActiveCount(), 1);
    EXPECT_EQ(pool_->RunningCount(), 0);
    std::string refusal;
    EXPECT_NE(Admit("127.0.0.1", refusal, tdPut, "second.bin"), nullptr) << refusal;
    // The lingering upload still answers its repeated final block.
    uploader.SendTo(ack0->Port, Data(1, "short and final"));
    EXPECT_TRUE(
        uploader.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 4 && d.Block() == 1; }));
    EXPECT_EQ(ReadFile(dir_.File("up.bin")), "short and final");
}

// A listener on one of the pool's loops that admits a download of name for each datagram it gets,
// as the server's listener does. The datagram "hold" keeps the loop in it until Resume: the client
// answers meanwhile queue up unread, as when the loop is busy.
class GatedListener final : public TLoopWatch {
public:
    GatedListener(TTFTPConnectionPool& pool, std::string name, std::string path)
        : pool_(pool), name_(std::move(name)), path_(std::move(path)) {}

    void Readable() override {
        // Reads at most eight waiting datagrams per call, with a zero time-out, and returns as
        // soon as none is queued.
        for (int count = 0; count < 8; ++count) {
            const auto datagram = socket_.Receive(0ms);
            if (!datagram)
                return;
            // Holding blocks the loop's thread inside this call, so nothing else on that loop runs
            // until Resume or the five-second bound. Datagrams for transfers on the loop pile up
            // in their sockets meanwhile.
            if (datagram->Bytes == "hold") {
                std::unique_lock guard(lock_);
                held_ = true;
                changed_.notify_all();
                // held_ is set and announced before waiting, so WaitUntilHeld can tell the test
                // that the loop is now stalled.
                changed_.wait_for(guard, 5s, [this] { return !held_; });
                continue;
            }
            // The admission uses the sender's own address and port, just as the pool would see
            // them from a real request.
            std::string refusal, error;
            const bool admitted = pool_.AddTransfer(datagram->Address, datagram->Port, tdGet, name_, path_, "octet",
                                                    TTFTPOptions{}, refusal, error) != nullptr;
            std::lock_guard guard(lock_);
            // The refusal and error texts are joined, so a failed admission records whichever of
            // the two the pool filled in.
            outcomes_.push_back(admitted ? "admitted" : refusal + error);
            changed_.notify_all();
        }
    }
    void Tick() override {}

    // Returns false if no "hold" was taken within three seconds.
    bool WaitUntilHeld() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 3s, [this] { return held_; });
    }
    void Resume() {
        std::lock_guard guard(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // Blocks until the index-th request has an outcome, or returns nothing after three seconds, so
    // a lost datagram fails the test instead of hanging it.
    std::optional<std::string> Outcome(std::size_t index) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, 3s, [&] { return outcomes_.size() > index; }))
            return std::nullopt;
        return outcomes_[index];
    }

    // Public so the test can send to its port and hand its handle to the loop.
    UdpClient socket_;

private:
    TTFTPConnectionPool& pool_;
    const std::string name_;
    const std::string path_;
    // Guards held_ and outcomes_, which the loop's thread writes and the test's thread reads;
    // changed_ wakes either side.
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::string> outcomes_;
};

// MaxConnectionsPerIP is 2, so the two transfers admitted first fill this address's limit. The
// third request can be admitted only once their final ACKs, queued during the hold, have been
// read.
TEST_F(ConnectionPoolTest, FinalAcksQueuedWhileTheLoopWasBusyFreeTheirSlotsBeforeAdmission) {
    // A client at its limit sends its final ACKs and its next request while the loop is busy: the
    // loop takes the request first, and must read the ACKs before it counts their transfers.
    settings_.MaxConnectionsPerIP = 2;
    WriteFile(dir_.File("small.bin"), "one short block");
    GatedListener listener(*pool_, "small.bin", dir_.File("small.bin"));
    std::string error;
    // Asks the pool's engine for one of its loops, so the listener runs in the same loop machinery
    // as the transfers.
    TTransferLoop* loop = pool_->Engine().NextLoop(error);
    ASSERT_NE(loop, nullptr) << error;
    ASSERT_TRUE(loop->Watch(listener.socket_.Handle(), listener, error)) << error;
    // The loop lets go of the listener before it is gone, however the test ends.
    struct TUnwatch {
        TTransferLoop& Loop;
        GatedListener& Listener;
        ~TUnwatch() {
            Listener.Resume();
            Loop.Unwatch(Listener);
        }
    } unwatch{*loop, listener};

    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<std::uint16_t> transferPorts;
    // The one-block file makes block 1 both the first and the final DATA packet of each download,
    // so a single ACK 1 finishes it.
    for (std::size_t i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
        clients[i]->SendTo(listener.socket_.Port(), "request");
        ASSERT_EQ(listener.Outcome(i), "admitted");
        const auto data = clients[i]->Receive(3s);
        ASSERT_TRUE(data && data->Opcode() == 3 && data->Block() == 1);
        transferPorts.push_back(data->Port);
    }
    UdpClient control;
    // The hold goes from a socket of its own, so it is not counted as a request.
    control.SendTo(listener.socket_.Port(), "hold");
    ASSERT_TRUE(listener.WaitUntilHeld());
    // Both final ACKs reach their transfer sockets while the loop is stalled, and so stay unread.
    for (std::size_t i = 0; i < 2; ++i)
        clients[i]->SendTo(transferPorts[i], Ack(1));
    UdpClient next;
    // This request is queued on the listener socket behind nothing, so after Resume the loop may
    // see it before the ACKs above.
    next.SendTo(listener.socket_.Port(), "request");
    listener.Resume();

    // Three end events are expected: the two first downloads, completed by their queued ACKs, and
    // this third one.
    EXPECT_EQ(listener.Outcome(2), "admitted");
    EXPECT_TRUE(AcknowledgeDownload(next));
    EXPECT_TRUE(events_.WaitForEnded(3, 3s));
}

// A second request from a client port whose transfer has not yet heard back from the client is
// treated as a retransmitted request and dropped silently. It is not refused.
TEST_F(ConnectionPoolTest, RequestFromAClientPortWithARunningTransferIsDropped) {
    settings_.MaxConnectionsPerIP =
        1; // a repeat must not be refused either: the refusal would end the transfer
    UdpClient& client = NewClient("127.0.0.1");
    std::string refusal;
    ASSERT_NE(AdmitFrom(client, "127.0.0.1", refusal), nullptr) << refusal;
    const std::size_t logged = events_.Logs().size();

    // Both directions and a different file name are dropped alike, so the match depends only on
    // the client's address and port.
    for (TTransferDirection direction : {tdGet, tdPut}) {
        refusal = "stale";
        EXPECT_EQ(AdmitFrom(client, "127.0.0.1", refusal, direction, "other.bin"), nullptr);
        // An empty refusal means nothing is sent to the client; each drop leaves only a debug log
        // line.
        EXPECT_EQ(refusal, "");
    }
    EXPECT_EQ(pool_->RunningCount(), 1);
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 1);
    EXPECT_EQ(events_.StartedTransfers().size(), 1u);
    const auto logs = events_.Logs();
    ASSERT_EQ(logs.size(), logged + 2);
    for (std::size_t i = logged; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i].Level, llDebug);
        EXPECT_EQ(logs[i].Message, "Repeated request ignored: its transfer is running");
        EXPECT_EQ(logs[i].ClientIP, "127.0.0.1");
    }
    // The client saw only the first transfer's data, from one port.
    const auto data = FirstPacket(client);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Opcode(), 3);
    // For 300 ms nothing arrives from any other port, so the dropped requests started no second
    // transfer towards this client.
    EXPECT_FALSE(client.ReceiveUntil(300ms, [&](const Datagram& d) { return d.Port != data->Port; }));

    // Once the client has answered its transfer, a request from its port is a new one, even while
    // that transfer still runs: a client that keeps its port asks for the next file right after its
    // final acknowledgement. The ID sequence skipped nothing.
    client.SendTo(data->Port, Ack(1));
    // Receiving block 2 confirms that the transfer has taken the client's ACK 1, so the client has
    // now answered it.
    ASSERT_TRUE(client.ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 3 && d.Block() == 2; }));
    // The limit is raised because the first transfer is still running and would otherwise fill
    // this address's single slot.
    settings_.MaxConnectionsPerIP = 2;
    TTFTPTransfer* next = AdmitFrom(client, "127.0.0.1", refusal);
    ASSERT_NE(next, nullptr) << refusal;
    // ID 2 shows that the two dropped repeats used up no IDs.
    EXPECT_EQ(next->ID(), 2);
    EXPECT_EQ(pool_->RunningCount(), 2);
}

TEST_F(ConnectionPoolTest, AddressCountFallsToZeroWhenItsLastTransferEnds) {
    TTFTPTransfer* first = Admit("127.0.0.1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    ASSERT_NE(Admit("127.0.0.2"), nullptr);
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 2);

    // Two clients on 127.0.0.1; a peer error ends each of their downloads.
    std::vector<std::uint16_t> ports;
    // Each download's first DATA packet gives the port that its ERROR must go to. The clients are
    // picked by index, because both share 127.0.0.1.
    for (std::size_t i = 0; i < 2; ++i) {
        auto packet = FirstPacket(ClientFor("127.0.0.1", i));
        ASSERT_TRUE(packet);
        ports.push_back(packet->Port);
    }
    // An ERROR from the client ends that download, and the address count drops by one with each
    // end event.
    ClientFor("127.0.0.1", 0).SendTo(ports[0], Error(0, "stop"));
    ASSERT_TRUE(events_.WaitForEnded(1, 3s));
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 1);
    ClientFor("127.0.0.1", 1).SendTo(ports[1], Error(0, "stop"));
    ASSERT_TRUE(events_.WaitForEnded(2, 3s));
    EXPECT_EQ(pool_->AddressCount("127.0.0.1"), 0);
    EXPECT_EQ(pool_->AddressCount("127.0.0.2"), 1);
}

// Each case drives one transfer to one end state and checks the full event record. That record is
// a start event and an end event, plus three log lines: started, the outcome with its level and
// byte count, and the negotiated-options line.
TEST_F(ConnectionPoolTest, StartAndEndAreAnnouncedForEachOutcome) {
    struct Case {
        const char* name;
        TTransferDirection direction;
        TTransferState state;
        TLogLevel level;
        std::string message; // a pattern
        std::int64_t bytes;
    };
    const Case cases[] = {
        // Size and duration are in the record itself, not only on the console.
        {"download completed", tdGet, tsCompleted, llInfo, R"(Transfer: GET completed \(2\.9 KB, \d+\.\ds\))", FileSize},
        {"upload completed", tdPut, tsCompleted, llInfo, R"(Transfer: PUT completed \(100 bytes, \d+\.\ds\))", 100},
        {"client error", tdGet, tsFailed, llError, "Transfer: GET failed: disk full", 0},
        {"silent client", tdGet, tsTimedOut, llWarning, "Transfer: GET timed out", 0},
        {"cancelled upload", tdPut, tsCancelled, llInfo, "Transfer: PUT cancelled", 0},
    };
    // A one-second time-out with no retries lets the silent-client case time out well within the
    // four-second wait.
    settings_.TimeoutSeconds = 1;
    settings_.RetryCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool_.reset();
        events_.Clear();
        // The old sockets are dropped after the pool, so each case starts with fresh client ports
        // and ClientFor returns the new case's socket.
        clients_.clear();
        pool_ = NewPool();
        const std::string name = c.direction == tdGet ? "a.bin" : "up.bin";
        ASSERT_NE(Admit("127.0.0.1", c.direction, name), nullptr);

        UdpClient& client = ClientFor("127.0.0.1");
        // Only the full download needs the client to acknowledge every block; the other cases act
        // after reading the first packet.
        if (c.state == tsCompleted && c.direction == tdGet) {
            EXPECT_EQ(AcknowledgeDownload(client), ReadFile(dir_.File("a.bin")));
        } else {
            const auto first = FirstPacket(client);
            ASSERT_TRUE(first);
            // The completed upload sends one 100-byte block, which is short and so final. The
            // failed case sends ERROR 3 with a message that the log quotes. The timed-out case
            // sends nothing at all.
            if (c.state == tsCompleted)
                client.SendTo(first->Port, Data(1, std::string(100, 'u')));
            else if (c.state == tsFailed)
                client.SendTo(first->Port, Error(3, "disk full"));
            else if (c.state == tsCancelled)
                pool_->CancelAll();
        }
        ASSERT_TRUE(events_.WaitForEnded(1, 4s));

        const auto started = events_.StartedTransfers();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].TransferID, 1);
        EXPECT_EQ(started[0].ClientIP, "127.0.0.1");
        EXPECT_EQ(started[0].Filename, name);
        EXPECT_EQ(started[0].Direction, c.direction);
        const auto ended = events_.EndedTransfers();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].State, c.state);
        EXPECT_EQ(ended[0].TransferID, 1);

        const auto logs = events_.Logs();
        // Exactly three lines, in this order: the options line comes after the outcome line.
        ASSERT_EQ(logs.size(), 3u);
        EXPECT_EQ(logs[0].Level, llInfo);
        EXPECT_EQ(logs[0].Message, c.direction == tdGet ? "Transfer: GET started" : "Transfer: PUT started");
        EXPECT_EQ(logs[0].BytesTransferred, 0);
        EXPECT_EQ(logs[1].Level, c.level);
        EXPECT_TRUE(std::regex_match(logs[1].Message, std::regex(c.message))) << logs[1].Message;
        EXPECT_EQ(logs[1].BytesTransferred, c.bytes);
        // Without options the defaults are in force, with the configured time-out; at the default
        // level, so that the log file holds them.
        EXPECT_EQ(logs[2].Level, llInfo);
        // tsize shows as "-" because no tsize option was asked for. The rate appears either in
        // whole bytes or with one unit letter and a decimal point.
        EXPECT_TRUE(std::regex_match(logs[2].Message,
                                     std::regex(std::string("Transfer: ") + DirectionName(c.direction) +
                                                " negotiated blksize 512, windowsize 1, timeout 1 s, tsize -; "
                                                "average rate (\\d+ bytes|\\d+\\.\\d+ [KMG]B)/s")))
            << logs[2].Message;
        for (const TLogEntry& entry : logs) {
            EXPECT_EQ(entry.ClientIP, "127.0.0.1");
            EXPECT_EQ(entry.Filename, name);
            EXPECT_EQ(entry.Direction, c.direction);
            EXPECT_GT(entry.Timestamp, 0);
        }
    }
}

TEST_F(ConnectionPoolTest, ClientEndingRightAfterTheOAckIsRoutine) {
    // Boot firmware asks for the size first and ends that request with ERROR 8 on the OACK. An ERROR
    // once data has flowed is still a failure.
    struct Case {
        const char* name;
        TTransferDirection direction;
        bool afterData;
        TTransferState state;
        TLogLevel level;
        std::string message;
    };
    const Case cases[] = {
        {"size query of a download", tdGet, false, tsCancelled, llInfo,
         "Transfer: GET ended by the client after option negotiation: User aborted the transfer"},
        {"upload ended on its OACK", tdPut, false, tsCancelled, llInfo,
         "Transfer: PUT ended by the client after option negotiation: User aborted the transfer"},
        {"download ended after data", tdGet, true, tsFailed, llError,
         "Transfer: GET failed: User aborted the transfer"},
        {"upload ended after data", tdPut, true, tsFailed, llError,
         "Transfer: PUT failed: User aborted the transfer"},
    };
    settings_.TimeoutSeconds = 1;
    settings_.RetryCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool_.reset();
        events_.Clear();
        clients_.clear();
        pool_ = NewPool();
        const std::string name = c.direction == tdGet ? "a.bin" : "up.bin";
        // A download asks for the size with tsize 0, while an upload announces 100 bytes. Either
        // way the request carries an option, so the server answers with an OACK (opcode 6) rather
        // than data.
        ASSERT_NE(AdmitWithOptions(c.direction, name, {{"tsize", c.direction == tdGet ? "0" : "100"}}), nullptr);
        UdpClient& client = ClientFor("127.0.0.1");
        const auto oack = FirstPacket(client);
        ASSERT_TRUE(oack);
        ASSERT_EQ(oack->Opcode(), 6);
        if (c.afterData) {
            // To get past negotiation, a download ACKs block 0 to start the data, and an upload
            // sends a full 512-byte block, so more must follow. The Receive below waits for the
            // server's reply to that step.
            client.SendTo(oack->Port, c.direction == tdGet ? Ack(0) : Data(1, std::string(512, 'u')));
            ASSERT_TRUE(client.Receive(2s));
        }
        client.SendTo(oack->Port, Error(8, "User aborted the transfer"));
        ASSERT_TRUE(events_.WaitForEnded(1, 3s));
        EXPECT_EQ(events_.EndedTransfers()[0].State, c.state);
        const auto logs = events_.Logs();
        ASSERT_GE(logs.size(), 2u);
        EXPECT_EQ(logs[1].Level, c.level);
        EXPECT_EQ(logs[1].Message, c.message);
        // The transfer stays silent after the client's ERROR.
        EXPECT_FALSE(client.Receive(200ms)) << "the client's ERROR is not answered";
        // Only a.bin is left, so an upload that ended, even one that had already received a block,
        // left no partial up.bin behind.
        EXPECT_EQ(ListDirectory(dir_.Path()), std::vector<std::string>{"a.bin"});
    }
}

TEST_F(ConnectionPoolTest, DebugLineTellsTheOptionsInForceAndTheAverageRate) {
    // blksize 1024 cuts the 3000-byte file into one window of three blocks.
    settings_.TimeoutSeconds = 5;
    ASSERT_NE(AdmitWithOptions(tdGet, "a.bin",
                               {{"blksize", "1024"}, {"windowsize", "4"}, {"timeout", "2"}, {"tsize", "0"}}),
              nullptr);
    UdpClient& client = ClientFor("127.0.0.1");
    const auto oack = FirstPacket(client);
    ASSERT_TRUE(oack);
    client.SendTo(oack->Port, Ack(0));
    // With blksize 1024 the blocks are 1024, 1024 and 952 bytes. A window of 4 covers all three,
    // so they arrive back to back without an ACK between them.
    for (int block = 1; block <= 3; ++block) {
        const auto data = client.Receive(2s);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->Block(), block);
    }
    // ACK 3 acknowledges the whole window, including the short final block, which completes the
    // download.
    client.SendTo(oack->Port, Ack(3));
    ASSERT_TRUE(events_.WaitForEnded(1, 3s));
    const auto logs = events_.Logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_TRUE(std::regex_match(logs[1].Message, std::regex(R"(Transfer: GET completed \(2\.9 KB, \d+\.\ds\))")))
        << logs[1].Message;
    const TLogEntry& debug = logs[2];
    EXPECT_EQ(debug.Level, llInfo);
    EXPECT_EQ(debug.ClientIP, "127.0.0.1");
    EXPECT_EQ(debug.Filename, "a.bin");
    // The options line carries the whole file size as its byte count.
    EXPECT_EQ(debug.BytesTransferred, static_cast<std::int64_t>(FileSize));
    // The rate uses "." whatever the language; the catalogue supplies the words.
    EXPECT_TRUE(std::regex_match(debug.Message,
                                 std::regex("Transfer: GET negotiated blksize 1024, windowsize 4, timeout 2 s, "
                                            "tsize 3000; average rate \\d+\\.\\d+ [KMG]B/s")))
        << debug.Message;
}

// Each handler calls back into the pool. If an event were raised while the pool's lock was held,
// these calls would deadlock, and the test would not reach its assertions.
TEST_F(ConnectionPoolTest, HandlersMayCallBackIntoThePool) {
    // Every event is raised with the pool's lock released, so a handler may ask the pool about its
    // state (as a status display does) and sees the admission or the end it is told about.
    settings_.MaxConnectionsPerIP = 1;
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& text) {
        std::lock_guard guard(seenLock);
        seen.push_back(text);
    };
    pool_->OnLog = [&](const TLogEntry& entry) {
        // The options line, and the size and duration of the end, vary with the run.
        if (entry.Message.find(" negotiated ") != std::string::npos)
            return;
        const std::string completed = "Transfer: GET completed";
        const bool isCompleted = entry.Message.rfind(completed, 0) == 0;
        // The "started" log already counts the new transfer (active 1, address 1), and the
        // "completed" log already shows the address count at 0.
        note((isCompleted ? completed : entry.Message) + ": active " + std::to_string(pool_->ActiveCount()) + ", from this address " +
                 std::to_string(pool_->AddressCount(entry.ClientIP)));
    };
    pool_->OnTransferStarted = [&](const TTransferStats& stats) {
        // The new transfer's own client port reports as a repeated request (1) while the transfer
        // has not heard from the client.
        note("started: running " + std::to_string(pool_->RunningCount()) + ", repeated " +
             std::to_string(pool_->IsRepeatedRequest(stats.ClientIP, stats.ClientPort)));
    };
    pool_->OnTransferEnded = [&](const TTransferStats&) {
        // Cleanup is called from inside the end handler, on the transfer's own thread, and must
        // not block.
        pool_->Cleanup();
        note("ended: running " + std::to_string(pool_->RunningCount()));
    };
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    std::string refusal;
    EXPECT_EQ(Admit("127.0.0.1", refusal), nullptr);
    ASSERT_TRUE(AcknowledgeDownload(ClientFor("127.0.0.1", 0)));
    // Waiting for every transfer first ensures that all handlers have run before seen is read
    // under its lock.
    EXPECT_TRUE(pool_->WaitForAll(5000));
    std::lock_guard guard(seenLock);
    // The refusal comes between the start and the end because the second Admit runs before the
    // download is acknowledged; its counts are those of the first transfer.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Transfer: GET started: active 1, from this address 1",
                        "started: running 1, repeated 1",
                        "Maximum connections per IP reached (1): active 1, from this address 1",
                        "Transfer: GET completed: active 1, from this address 0",
                        "ended: running 0",
                    }));
}

TEST_F(ConnectionPoolTest, WaitForAllWithoutTimeReturnsAtOnceWhileTransfersRun) {
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    const auto start = Clock::now();
    // A wait of 0 checks once and reports false at once while a transfer is running; 60 ms bounds
    // "at once".
    EXPECT_FALSE(pool_->WaitForAll(0));
    EXPECT_LT(MillisecondsSince(start), 60);
    EXPECT_EQ(pool_->ActiveCount(), 1);
}

TEST_F(ConnectionPoolTest, CancelAllEndsEveryTransferAsCancelledAndTellsTheClients) {
    // A 30-second time-out means only CancelAll can end these transfers within the one-second
    // bound below.
    settings_.TimeoutSeconds = 30;
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    ASSERT_NE(Admit("127.0.0.2", tdPut, "up.bin"), nullptr);
    ASSERT_NE(Admit("127.0.0.3"), nullptr);
    std::map<std::string, std::uint16_t> transferPorts;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        const auto first = FirstPacket(ClientFor(address));
        ASSERT_TRUE(first) << address;
        transferPorts[address] = first->Port;
    }
    // Part of an upload has arrived: a cancelled upload must leave nothing behind.
    ClientFor("127.0.0.2").SendTo(transferPorts["127.0.0.2"], Data(1, std::string(512, 'p')));
    // ACK 1 confirms that the server has taken the first 512 bytes of the upload, so there is
    // partial data to discard.
    ASSERT_TRUE(ClientFor("127.0.0.2").ReceiveUntil(2s, [](const Datagram& d) { return d.Opcode() == 4; }));

    const auto start = Clock::now();
    // CancelAll is expected to end all three transfers within the bound, and each sends an ERROR
    // (opcode 5) from its own transfer port.
    pool_->CancelAll();
    EXPECT_TRUE(pool_->WaitForAll(5000));
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(pool_->ActiveCount(), 0);

    for (const auto& [address, port] : transferPorts) {
        SCOPED_TRACE(address);
        const auto error =
            ClientFor(address).ReceiveUntil(1s, [](const Datagram& d) { return d.Opcode() == 5; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Port, port);
    }
    const auto ended = events_.EndedTransfers();
    ASSERT_EQ(ended.size(), 3u);
    for (const TTransferStats& stats : ended)
        EXPECT_EQ(stats.State, tsCancelled) << stats.ClientIP;
    std::vector<std::string> cancelled;
    for (const TLogEntry& entry : events_.Logs())
        if (entry.Message.find("cancelled") != std::string::npos)
            cancelled.push_back(entry.ClientIP + " " + entry.Message);
    // Sorted, because the three transfers end on their own threads and can log in any order.
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<std::string>{"127.0.0.1 Transfer: GET cancelled",
                                                   "127.0.0.2 Transfer: PUT cancelled",
                                                   "127.0.0.3 Transfer: GET cancelled"}));
    // The cancelled upload's partial file is gone, and only the original a.bin remains.
    EXPECT_EQ(ListDirectory(dir_.Path()), std::vector<std::string>{"a.bin"});
}

TEST_F(ConnectionPoolTest, DestructionWithRunningTransfersDoesNotHang) {
    settings_.TimeoutSeconds = 30;
    ASSERT_NE(Admit("127.0.0.1"), nullptr);
    ASSERT_NE(Admit("127.0.0.2", tdPut, "up.bin"), nullptr);
    const auto start = Clock::now();
    // Destroying the pool must cancel its transfers rather than wait out their 30-second
    // time-outs, and it must still raise their end events before it returns.
    pool_.reset();
    EXPECT_LT(MillisecondsSince(start), 2000);
    const auto ended = events_.EndedTransfers();
    ASSERT_EQ(ended.size(), 2u);
    for (const TTransferStats& stats : ended)
        EXPECT_EQ(stats.State, tsCancelled);
}

} // namespace
} // namespace tarnvale::test
