// A file system whose reads take seconds, or never end, below the root: the transfer that reads
// from it waits, and nothing else does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "core/Server.h"
#include "core/protocol/Packet.h"
#include "support/SlowFileSystem.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client downloading in lock step, pausing between its ACKs so that its download spans the
// other transfer's stall; records the longest wait from an ACK to the next block.
struct PacedDownload {
    bool Complete = false;
    Clock::duration LongestWait{};
};

PacedDownload DownloadPaced(std::uint16_t port, const std::string& name, std::chrono::milliseconds pause,
                            std::atomic<bool>& firstBlockArrived) {
    PacedDownload result;
    UdpClient client;
    client.SendTo(port, Request(1, name, "octet"));
    std::uint16_t expected = 1;
    Clock::time_point asked = Clock::now();
    for (int packets = 0; packets < 100000; ++packets) {
        const auto datagram = client.Receive(5s);
        if (!datagram || datagram->Opcode() != opDATA)
            return result;
        if (datagram->Block() != expected)
            continue;
        result.LongestWait = std::max(result.LongestWait, Clock::now() - asked);
        firstBlockArrived.store(true);
        if (datagram->Payload().size() < 512) {
            client.SendTo(datagram->Port, Ack(expected));
            result.Complete = true;
            return result;
        }
        // The pause is the client's own; only the server's answer to each ACK is timed.
        std::this_thread::sleep_for(pause);
        client.SendTo(datagram->Port, Ack(expected));
        asked = Clock::now();
        ++expected;
    }
    return result;
}

// A download of small.bin by a client of its own is served at once, whatever is under way.
void ExpectSmallServedAtOnce(std::uint16_t port) {
    UdpClient client;
    const auto asked = Clock::now();
    const UdpClient::Download small = client.Get(port, "small.bin");
    EXPECT_TRUE(small.Ok);
    EXPECT_LT(Clock::now() - asked, 500ms);
}

class SlowFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_.File("source");
        ::mkdir(source_.c_str(), 0755);
        WriteFile(source_ + "/slow.bin", RandomBytes(100 * 1024, 3));
        // 160 blocks at 20 ms each: a download of about 3 s, across the other's stall.
        WriteFile(source_ + "/fast.bin", RandomBytes(160 * 512 + 100, 4));
        WriteFile(source_ + "/small.bin", RandomBytes(700, 5));
    }

    TempDir dir_;
    std::string source_;
};

TEST_F(SlowFileSystemTest, ASlowReadStallsOnlyItsOwnTransfer) {
    SlowFileSystem mount(source_, 5.0);
    if (!mount.Unavailable().empty())
        GTEST_SKIP() << mount.Unavailable();
    TSettings settings(dir_.File("settings.ini"));
    settings.RootDirectory = mount.MountPoint();
    settings.Port = FreeUdpPort();
    settings.BindAll = false;
    settings.BindAddresses = {"127.0.0.1"};
    settings.TimeoutSeconds = 1;
    settings.RetryCount = 1;
    EventRecorder events;
    auto server = std::make_unique<TTFTPServer>(settings);
    server->OnLog = [&](const TLogEntry& entry) { events.Log(entry); };
    ASSERT_TRUE(server->Start()) << server->StartError();

    std::atomic<bool> running{false};
    PacedDownload paced;
    std::thread pacedClient([&] { paced = DownloadPaced(settings.Port, "fast.bin", 20ms, running); });
    for (int wait = 0; wait < 500 && !running.load(); ++wait)
        std::this_thread::sleep_for(10ms);

    // The slow file's transfer waits for its read; its budget (two time-outs) runs out first.
    UdpClient slowClient;
    const auto asked = Clock::now();
    slowClient.SendTo(settings.Port, Request(1, "slow.bin", "octet"));
    std::this_thread::sleep_for(200ms); // its read is under way

    // A new request is served at once meanwhile.
    ExpectSmallServedAtOnce(settings.Port);

    const auto answer = slowClient.Receive(6s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Opcode(), opERROR);
    EXPECT_EQ(answer->ErrorText(), "File operation timed out");
    EXPECT_GE(Clock::now() - asked, 1900ms);
    EXPECT_TRUE(events.WaitForLog("Transfer: GET failed: the file system did not answer within 2 s", 2s));

    pacedClient.join();
    EXPECT_TRUE(paced.Complete);
    EXPECT_LT(paced.LongestWait, 500ms);
    const auto stopping = Clock::now();
    server.reset();
    // A worker still in the 5 s read is not waited for.
    EXPECT_LT(Clock::now() - stopping, 3s);
}

TEST_F(SlowFileSystemTest, ASlowLookupHoldsUpOnlyItsOwnRequest) {
    // Looking a "slowlookup" name up takes a second: the existence check of a download as written,
    // the case-insensitive lookup that examines the variants it finds, and both for a name that is
    // nowhere. Meanwhile another client's request is answered at once, and each slow one after its
    // lookup, to its own client.
    struct Row {
        const char* requested;
        const char* served; // null: not found
    };
    const std::vector<Row> rows = {
        {"slowlookup-exact.bin", "slowlookup-exact.bin"},
        {"SLOWLOOKUP-CASE.BIN", "slowlookup-case.bin"},
        {"slowlookup-none.bin", nullptr},
    };
    for (const Row& row : rows)
        if (row.served != nullptr)
            WriteFile(source_ + "/" + row.served, RandomBytes(300, 6));
    SlowFileSystem mount(source_, 0.0, 1.0);
    if (!mount.Unavailable().empty())
        GTEST_SKIP() << mount.Unavailable();
    TSettings settings(dir_.File("settings.ini"));
    settings.RootDirectory = mount.MountPoint();
    settings.Port = 0;
    settings.BindAll = false;
    settings.BindAddresses = {"127.0.0.1"};
    settings.CaseInsensitive = true;
    TTFTPServer server(settings);
    ASSERT_TRUE(server.Start()) << server.StartError();
    const std::uint16_t port = server.ListeningPorts().at(0);

    std::vector<std::unique_ptr<UdpClient>> slowClients;
    for (const Row& row : rows) {
        slowClients.push_back(std::make_unique<UdpClient>());
        slowClients.back()->SendTo(port, Request(1, row.requested, "octet"));
    }
    std::this_thread::sleep_for(200ms); // their lookups are under way

    ExpectSmallServedAtOnce(port);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].requested);
        const auto answer = slowClients[i]->Receive(10s);
        ASSERT_TRUE(answer.has_value());
        if (rows[i].served == nullptr) {
            EXPECT_EQ(answer->Opcode(), opERROR);
            EXPECT_EQ(answer->ErrorText(), "File not found");
            continue;
        }
        EXPECT_EQ(answer->Opcode(), opDATA);
        EXPECT_EQ(answer->Block(), 1);
        EXPECT_TRUE(answer->Payload() == ReadFile(source_ + "/" + rows[i].served));
        slowClients[i]->SendTo(answer->Port, Ack(1));
    }
}

TEST_F(SlowFileSystemTest, ASlowMountBelowALocalRootHoldsUpOnlyTheRequestsIntoIt) {
    // Names beneath a local root are settled on the loop that takes the request, as long as no mount
    // lies on the way: a file on a mount below the root, whose opens take a second, is still opened
    // on a worker, twice over (the first time leaves its names cached).
    WriteFile(source_ + "/slowopen-below.bin", RandomBytes(300, 7));
    const std::string root = dir_.File("root");
    ::mkdir(root.c_str(), 0755);
    WriteFile(root + "/small.bin", RandomBytes(700, 8));
    SlowFileSystem mount(source_, 0.0, 1.0, root + "/mnt");
    if (!mount.Unavailable().empty())
        GTEST_SKIP() << mount.Unavailable();
    TSettings settings(dir_.File("settings.ini"));
    settings.RootDirectory = root;
    settings.Port = 0;
    settings.BindAll = false;
    settings.BindAddresses = {"127.0.0.1"};
    TTFTPServer server(settings);
    ASSERT_TRUE(server.Start()) << server.StartError();
    const std::uint16_t port = server.ListeningPorts().at(0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        UdpClient slowClient;
        slowClient.SendTo(port, Request(1, "mnt/slowopen-below.bin", "octet"));
        std::this_thread::sleep_for(200ms); // its open is under way

        ExpectSmallServedAtOnce(port);

        const auto answer = slowClient.Receive(10s);
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->Opcode(), opDATA);
        EXPECT_TRUE(answer->Payload() == ReadFile(source_ + "/slowopen-below.bin"));
        slowClient.SendTo(answer->Port, Ack(1));
    }
}

TEST_F(SlowFileSystemTest, StopEndsTheProgramWhileAReadHangs) {
    SlowFileSystem mount(source_, 3600.0);
    if (!mount.Unavailable().empty())
        GTEST_SKIP() << mount.Unavailable();
    const std::uint16_t port = FreeUdpPort();
    const std::string config = WriteIni(
        dir_, "server.ini",
        {{"General", {"RootDirectory=" + mount.MountPoint(), "Port=" + std::to_string(port), "BindAll=0",
                      "BindAddresses=127.0.0.1"}}});
    ServerProcess process({config}, NeutralEnvironment());
    ASSERT_TRUE(process.WaitForOutput("Press Ctrl+C to stop the server")) << process.Output();
    UdpClient client;
    client.SendTo(port, Request(1, "slow.bin", "octet"));
    ASSERT_TRUE(process.WaitForOutput("Transfer: GET started")) << process.Output();
    std::this_thread::sleep_for(200ms); // the read hangs

    const auto start = Clock::now();
    process.Signal(SIGTERM);
    // Asked for again while the server stops: nothing is started after it said so.
    for (int i = 0; i < 20; ++i) {
        UdpClient late;
        late.SendTo(port, Request(1, "small.bin", "octet"));
    }
    const auto status = process.WaitForExit(20s);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(status, std::optional<int>(0)) << process.Output();
    EXPECT_LT(elapsed, 15s);
    // The client is told.
    const auto answer = client.Receive(1s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Opcode(), opERROR);
    const std::string output = process.Output();
    const std::size_t stopping = output.find("Server stopping");
    ASSERT_NE(stopping, std::string::npos) << output;
    EXPECT_EQ(output.find("Transfer: GET started", stopping), std::string::npos) << output;
}

} // namespace
} // namespace tarnvale::test
