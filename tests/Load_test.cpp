// The real program under load: hundreds of simultaneous transfers complete byte-exact, the
// process returns to a bounded idle state afterwards, and a shutdown with transfers in flight is
// prompt, tells every client and leaves no partial upload behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/UploadFile.h"
#include "core/protocol/Packet.h"
#include "support/TestSupport.h"
#include "support/TftpSession.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t Downloads = 500;
constexpr std::size_t Uploads = 50;
// Each transfer holds a socket and a file in the server, each client a socket here; with the
// standard descriptors and some slack both processes fit below this.
constexpr rlim_t NeededOpenFiles = 2048;

struct Usage {
    int Fds = 0;
    int Threads = 0;
    long RssKiB = 0;
    long PeakRssKiB = 0;
};

int CountEntries(const std::string& path) {
    return static_cast<int>(ListDirectory(path).size());
}

long StatusField(const std::string& status, const std::string& field) {
    const auto at = status.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

Usage UsageOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Usage usage;
    usage.Fds = CountEntries(proc + "/fd");
    usage.Threads = CountEntries(proc + "/task");
    const std::string status = "\n" + ReadFile(proc + "/status");
    usage.RssKiB = StatusField(status, "VmRSS");
    usage.PeakRssKiB = StatusField(status, "VmHWM");
    return usage;
}

std::string Describe(const Usage& usage) {
    std::ostringstream text;
    text << usage.Fds << " descriptors, " << usage.Threads << " threads, VmRSS " << usage.RssKiB
         << " KiB, VmHWM " << usage.PeakRssKiB << " KiB";
    return text.str();
}

// Console messages of transfers that started and that ended, one line each per transfer.
const std::regex StartedLine(R"(\] INFO  127\.0\.0\.1 (GET|PUT) [^ ]+ started)");
const std::regex
    EndedLine(R"(\] INFO  127\.0\.0\.1 (GET|PUT) [^ ]+ (completed \(.*\)|failed: .*|timed out|cancelled))");

std::size_t CountEnded(const std::string& output) {
    std::size_t count = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        if (close != std::string::npos && std::regex_match(line.substr(close), EndedLine))
            ++count;
    }
    return count;
}

std::size_t CountStarted(const std::string& output) {
    std::size_t count = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        if (close != std::string::npos && std::regex_match(line.substr(close), StartedLine))
            ++count;
    }
    return count;
}

std::vector<std::string> TemporaryUploads(const std::string& root) {
    std::vector<std::string> found;
    for (const std::string& name : ListDirectory(root))
        if (IsTemporaryUploadName(name))
            found.push_back(name);
    return found;
}

// Sessions with their sockets, driven from one thread.
struct SessionSet {
    std::vector<std::unique_ptr<LoopbackSocket>> Sockets;
    std::vector<std::unique_ptr<TftpSession>> Sessions;
    std::atomic<bool> Stop{false};
    std::atomic<std::size_t> Settled{0};
    std::thread Loop;

    void Add(SessionConfig config, std::uint16_t serverPort) {
        Sockets.push_back(std::make_unique<LoopbackSocket>());
        LoopbackSocket* socket = Sockets.back().get();
        Sessions.push_back(std::make_unique<TftpSession>(
            std::move(config), serverPort,
            [socket](std::uint16_t port, std::string_view bytes) { socket->SendTo(port, bytes); }));
    }

    void Start(std::chrono::microseconds spacing) {
        Loop = std::thread([this, spacing] {
            std::vector<TftpSession*> sessions;
            std::vector<LoopbackSocket*> sockets;
            for (auto& s : Sessions)
                sessions.push_back(s.get());
            for (auto& s : Sockets)
                sockets.push_back(s.get());
            RunSessions(sessions, sockets, spacing, 180s, Stop, Settled);
        });
    }

    void Finish() {
        Stop.store(true);
        if (Loop.joinable())
            Loop.join();
    }

    ~SessionSet() { Finish(); }
};

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max < NeededOpenFiles)
            GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max << ", below the "
                         << NeededOpenFiles << " that the server and the clients of this test need";
        // The server raises its own soft limit; the clients of this process need one too.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
        port_ = FreeUdpPort();
    }

    std::unique_ptr<ServerProcess> Serve(const std::vector<std::string>& transfers) {
        const std::string config =
            WriteIni(dir_, "server.ini",
                     {{"General",
                       {"RootDirectory=" + root_, "Port=" + std::to_string(port_), "BindAll=0",
                        "BindAddresses=127.0.0.1"}},
                      {"Transfers", transfers},
                      {"Security", {"MaxConnections=1000", "MaxConnectionsPerIP=1000"}}});
        auto process = std::make_unique<ServerProcess>(
            std::vector<std::string>{config},
            std::map<std::string, std::string>{{"LC_ALL", ""}, {"LANG", ""}, {"LC_MESSAGES", ""}});
        EXPECT_TRUE(process->WaitForOutput("Press Ctrl+C to stop the server")) << process->Output();
        return process;
    }

    TempDir dir_;
    std::string root_;
    std::uint16_t port_ = 0;
};

TEST_F(LoadTest, HundredsOfSimultaneousTransfersCompleteAndLeaveTheServerIdle) {
    const auto content = std::make_shared<const std::string>(RandomBytes(100 * 1024 + 33, 5));
    WriteFile(root_ + "/load.bin", *content);
    auto server = Serve({"TimeoutSeconds=2", "RetryCount=5"});
    ASSERT_EQ(server->WaitForExit(0ms), std::nullopt) << server->Output();
    const Usage idle = UsageOf(server->Pid());

    // Plain lock-step requests without options; every eleventh client uploads a file of its own.
    SessionSet set;
    std::vector<std::shared_ptr<const std::string>> uploaded;
    for (std::size_t i = 0; i < Downloads + Uploads; ++i) {
        SessionConfig config;
        config.Timeout = 1000ms;
        config.GiveUpAfter = 20s;
        config.Linger = 3s;
        if (i % 11 == 10) {
            config.Upload = true;
            config.Name = "up-" + std::to_string(uploaded.size()) + ".bin";
            config.Content = std::make_shared<const std::string>(
                RandomBytes(64 * 1024 + i, static_cast<std::uint32_t>(i)));
            uploaded.push_back(config.Content);
        } else {
            config.Name = "load.bin";
            config.Content = content;
        }
        set.Add(std::move(config), port_);
    }
    ASSERT_EQ(uploaded.size(), Uploads);
    const auto start = Clock::now();
    set.Start(100us);

    // While the load runs, the server's use of descriptors, threads and memory is sampled.
    Usage peak;
    while (set.Settled.load() < set.Sessions.size() && Clock::now() - start < 120s) {
        const Usage now = UsageOf(server->Pid());
        peak.Fds = std::max(peak.Fds, now.Fds);
        peak.Threads = std::max(peak.Threads, now.Threads);
        peak.PeakRssKiB = std::max(peak.PeakRssKiB, now.PeakRssKiB);
        std::this_thread::sleep_for(20ms);
    }
    const auto loadMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The clients stay on their ports until the server reports every transfer ended, so that a
    // transfer started by a repeated request is told "Unknown transfer ID" instead of timing out.
    std::string output;
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        output = server->Output();
        const std::size_t started = CountStarted(output);
        if (started >= set.Sessions.size() && CountEnded(output) == started)
            break;
    }
    set.Finish();
    RecordProperty("load_ms", std::to_string(loadMs));
    std::cout << "load of " << set.Sessions.size() << " transfers took " << loadMs << " ms; peak "
              << Describe(peak) << std::endl;

    std::size_t completed = 0;
    for (const auto& session : set.Sessions) {
        if (session->Outcome() == SessionOutcome::Completed)
            ++completed;
        else
            ADD_FAILURE() << session->Description();
    }
    EXPECT_EQ(completed, set.Sessions.size());
    for (std::size_t i = 0; i < uploaded.size(); ++i)
        EXPECT_TRUE(ReadFile(root_ + "/up-" + std::to_string(i) + ".bin") == *uploaded[i]) << "up-" << i;
    EXPECT_EQ(CountStarted(output), CountEnded(output)) << "transfers still running";
    EXPECT_GE(CountStarted(output), set.Sessions.size());
    EXPECT_TRUE(TemporaryUploads(root_).empty());
    // The transfers overlapped: hundreds of them held a socket and a file at the same time.
    EXPECT_GT(peak.Fds, idle.Fds + 200) << Describe(peak);

    // Finished transfers are released by the main loop within about 100 ms, and an upload lingers
    // one time-out (2 s here) to answer a repeated final block. Idle workers stay for reuse, up to 32.
    Usage after;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
        after = UsageOf(server->Pid());
        if (after.Fds <= idle.Fds + 2 && after.Threads <= idle.Threads + 32)
            break;
    }
    std::cout << "idle before: " << Describe(idle) << "; after: " << Describe(after) << std::endl;
    EXPECT_LE(after.Fds, idle.Fds + 2);
    EXPECT_LE(after.Threads, idle.Threads + 32);
    // Memory: every transfer's buffers are released with it; what stays is the idle workers'
    // stacks as far as they were touched and the allocator's per-thread arenas, which keep freed
    // memory for reuse: about 13 MiB above the idle process when this was written, the peak about
    // 21 MiB. 40 MiB above idle is three times that, and still catches a leak of some 50 KiB per
    // transfer (550 x 50 KiB = 27 MiB more); leaked descriptors and threads are caught exactly
    // above. The peak bound of 256 MiB allows some 450 KiB for each simultaneous transfer. A
    // sanitizer's shadow memory makes these numbers meaningless, so such builds skip them.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(after.RssKiB, idle.RssKiB + 40 * 1024) << Describe(after);
    EXPECT_LE(peak.PeakRssKiB, 256 * 1024) << Describe(peak);
#endif

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitForExit(5s), std::optional<int>(0));
}

TEST_F(LoadTest, TerminationWithTransfersInFlightIsPromptAndTellsEveryClient) {
    const auto content = std::make_shared<const std::string>(RandomBytes(256 * 1024, 9));
    WriteFile(root_ + "/big.bin", *content);
    // Long time-outs: nothing may end by itself before the signal.
    auto server = Serve({"TimeoutSeconds=10", "RetryCount=5"});
    ASSERT_EQ(server->WaitForExit(0ms), std::nullopt) << server->Output();

    // Half download, half upload; each stops answering after 20 blocks and waits.
    SessionSet set;
    for (std::size_t i = 0; i < 100; ++i) {
        SessionConfig config;
        config.Timeout = 1000ms;
        config.GiveUpAfter = 60s;
        config.StallAfterBlock = 20;
        if (i % 2 == 1) {
            config.Upload = true;
            config.Name = "up-" + std::to_string(i) + ".bin";
        } else {
            config.Name = "big.bin";
        }
        config.Content = content;
        set.Add(std::move(config), port_);
    }
    set.Start(200us);
    for (auto end = Clock::now() + 30s; set.Settled.load() < set.Sessions.size() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(set.Settled.load(), set.Sessions.size()) << "not every client reached its stall";
    // The console lines are written by the output thread, behind the transfers themselves.
    for (auto end = Clock::now() + 10s; CountStarted(server->Output()) < set.Sessions.size() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountStarted(server->Output()), set.Sessions.size()) << server->Output();

    const auto start = Clock::now();
    server->Signal(SIGTERM);
    const auto status = server->WaitForExit(10s);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::cout << "stopped with 100 transfers in flight in " << stopMs << " ms" << std::endl;
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_LE(stopMs, 2500);

    // Every client hears why its transfer ended; the packets were sent before the program exited,
    // the clients' loop only has to read them.
    std::this_thread::sleep_for(300ms);
    set.Finish();
    for (const auto& session : set.Sessions) {
        ASSERT_TRUE(session->Error().has_value()) << session->Description();
        EXPECT_EQ(session->Error()->Opcode(), opERROR);
    }
    const std::string output = server->Output();
    EXPECT_EQ(CountEnded(output), set.Sessions.size())
        << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    // No upload was complete: none of them, and no temporary file, may be in the root.
    EXPECT_EQ(ListDirectory(root_), std::vector<std::string>{"big.bin"});
}

TEST_F(LoadTest, SimultaneousDownloadsOfOneFileShareOneDescriptorOfIt) {
    // Each transfer holds its socket; the file is open once for all of them. Without the sharing the
    // server would hold about twice as many descriptors as transfers.
    constexpr std::size_t Clients = 300;
    const std::string path = root_ + "/boot.img";
    const auto content = std::make_shared<const std::string>(RandomBytes(256 * 1024, 11));
    WriteFile(path, *content);
    auto server = Serve({"TimeoutSeconds=10", "RetryCount=5"});
    ASSERT_EQ(server->WaitForExit(0ms), std::nullopt) << server->Output();
    const Usage idle = UsageOf(server->Pid());

    SessionSet set;
    for (std::size_t i = 0; i < Clients; ++i) {
        SessionConfig config;
        config.Timeout = 1000ms;
        config.GiveUpAfter = 60s;
        config.StallAfterBlock = 20;
        config.Name = "boot.img";
        config.Content = content;
        set.Add(std::move(config), port_);
    }
    set.Start(100us);
    for (auto end = Clock::now() + 30s; set.Settled.load() < set.Sessions.size() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(set.Settled.load(), set.Sessions.size()) << "not every client reached its stall";

    const std::string fds = "/proc/" + std::to_string(server->Pid()) + "/fd";
    int onFile = 0;
    for (const std::string& entry : ListDirectory(fds)) {
        char target[4096];
        const ssize_t length = ::readlink((fds + "/" + entry).c_str(), target, sizeof target);
        onFile += length > 0 && std::string(target, static_cast<std::size_t>(length)) == path ? 1 : 0;
    }
    const Usage held = UsageOf(server->Pid());
    std::cout << Clients << " downloads of one file held: " << Describe(held) << "; idle: " << Describe(idle)
              << std::endl;
    EXPECT_EQ(onFile, 1);
    EXPECT_LE(held.Fds, idle.Fds + static_cast<int>(Clients) + 8) << Describe(held);

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitForExit(5s), std::optional<int>(0));
}

} // namespace
} // namespace tarnvale::test
