// Transfers through a path that drops, duplicates, reorders and delays datagrams in both
// directions. Whatever the path does, a transfer must end byte-exact or with a clean time-out on
// both sides, never with a wrong or partial file, and the server's retransmissions must stay within
// its retry budget: a duplicate must never multiply the traffic.

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/Settings.h"
#include "common/TypeNames.h"
#include "core/Server.h"
#include "core/protocol/TransferCore.h"
#include "lang/Lang.h"
#include "support/LossyRelay.h"
#include "support/TestSupport.h"
#include "support/TftpSession.h"

namespace tarnvale::test {
namespace {

using namespace std::chrono_literals;

// The server's time-outs, in fractions of a second so that a level's many recoveries add up to
// little. Without loss it must never fire, so that the exact counts checked then hold on a busy
// machine too.
constexpr std::chrono::milliseconds LosslessTimeout{300 * SanitizerSlowdown};
constexpr std::chrono::milliseconds LossyTimeout{100 * SanitizerSlowdown};

struct Mode {
    const char* Name;
    bool Upload;
    unsigned Window; // 1: lock-step, no windowsize option
    std::size_t BlockSize;
    std::size_t FileSize;
};

struct Level {
    const char* Id; // for the test's name
    const char* Name;
    double Loss;
    double Duplicate;
    double Reorder;
};

// The lossless level still duplicates datagrams (promptly, so nothing is reordered): a server that
// answered a duplicate ACK with data would show there as traffic beyond the number of blocks.
const Level Levels[] = {
    {"Lossless", "lossless", 0.0, 0.05, 0.0},
    {"Loss5", "5% loss", 0.05, 0.05, 0.05},
    {"Loss20", "20% loss", 0.20, 0.05, 0.10},
};

std::vector<std::string> FilesBelow(const std::string& root, const std::string& prefix = "") {
    std::vector<std::string> found;
    for (const std::string& name : ListDirectory(root)) {
        const std::string path = root + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            for (const std::string& below : FilesBelow(path, prefix + name + "/"))
                found.push_back(below);
        } else {
            found.push_back(prefix + name);
        }
    }
    return found;
}

struct Case {
    std::string Label;
    std::string Name;
    std::string Content;
    std::string OldContent; // what an upload's target held before
    Mode CaseMode;
    bool Lossless = false;
    std::unique_ptr<LossyRelay> Relay;
    std::unique_ptr<LoopbackSocket> Socket;
    std::unique_ptr<TftpSession> Session;
};

class LossyWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalLanguage().SetLanguage("English");
        root_ = dir_.File("root");
        ::mkdir(root_.c_str(), 0755);
    }

    void TearDown() override { server_.reset(); }

    void StartServer(int retryCount, std::chrono::milliseconds timeout) {
        retryCount_ = retryCount;
        timeout_ = timeout;
        settings_.RootDirectory = root_;
        settings_.Port = 0;
        settings_.BindAll = false;
        settings_.BindAddresses = {"127.0.0.1"};
        settings_.TimeoutSeconds = 1;
        settings_.RetryCount = retryCount;
        settings_.MaxWindowSize = 64;
        settings_.MaxConnections = 200;
        settings_.MaxConnectionsPerIP = 200;
        settings_.FileConflictMode = 0;
        server_ = std::make_unique<TTFTPServer>(settings_);
        server_->Pool().SetTransferTimeoutUs(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
        server_->OnTransferEnd = [this](const TTransferStats& stats) { events_.Ended(stats); };
        ASSERT_TRUE(server_->Start()) << server_->StartError();
        port_ = server_->ListeningPorts().at(0);
    }

    // Prepares the file and the relay of one case; the client starts in RunAll.
    Case& AddCase(const Mode& mode, const Level& level, std::uint32_t seed, const FaultPlan* plan = nullptr,
                  std::chrono::milliseconds giveUp = 0ms) {
        auto c = std::make_unique<Case>();
        c->Label = std::string(mode.Name) + ", " + level.Name + ", seed " + std::to_string(seed);
        c->CaseMode = mode;
        c->Lossless = level.Loss == 0 && plan == nullptr;
        c->Name = std::string(mode.Upload ? "up-" : "down-") + std::to_string(cases_.size()) + ".bin";
        c->Content = RandomBytes(mode.FileSize, seed);
        if (mode.Upload) {
            c->OldContent = "the previous version of " + c->Name;
            WriteFile(root_ + "/" + c->Name, c->OldContent);
        } else {
            WriteFile(root_ + "/" + c->Name, c->Content);
        }
        FaultPlan faults = plan != nullptr ? *plan : FaultPlan{};
        if (plan == nullptr) {
            faults.Loss = level.Loss;
            faults.Duplicate = level.Duplicate;
            faults.Reorder = level.Reorder;
            faults.MaxDelayMs = 8;
        }
        faults.Seed = seed;
        c->Relay = std::make_unique<LossyRelay>(port_, faults);
        c->Socket = std::make_unique<LoopbackSocket>();

        SessionConfig config;
        config.Upload = mode.Upload;
        config.Name = c->Name;
        config.Content = std::make_shared<const std::string>(c->Content);
        config.Options = {{"blksize", std::to_string(mode.BlockSize)},
                          {"tsize", mode.Upload ? std::to_string(mode.FileSize) : "0"}};
        if (mode.Window > 1)
            config.Options.emplace_back("windowsize", std::to_string(mode.Window));
        // A shorter time-out than the server's makes the client recover quickly from loss. Without
        // loss it gets the server's, so that a busy machine cannot make it repeat itself and blur the
        // exact counts checked then.
        config.Timeout = c->Lossless ? timeout_ : timeout_ / 5;
        // Longer than the server's whole retry budget, so the client never quits while the server
        // would still recover.
        config.GiveUpAfter = giveUp > 0ms ? giveUp : timeout_ * (retryCount_ + 2);
        // A repeated final block is still answered after the linger, while RunAll drives the
        // session on.
        config.Linger = config.Timeout;
        LoopbackSocket* socket = c->Socket.get();
        c->Session = std::make_unique<TftpSession>(
            config, c->Relay->Port(),
            [socket](std::uint16_t port, std::string_view bytes) { socket->SendTo(port, bytes); });
        cases_.push_back(std::move(c));
        return *cases_.back();
    }

    // Runs every case at once, each client on its own thread, then waits for the server to be idle.
    // A client that is done keeps its port and answers "Unknown transfer ID" to any other transfer
    // (one started by a repeated request) until then, as a client process that is still running does.
    void RunAll() {
        std::atomic<std::size_t> finished{0};
        std::atomic<bool> idle{false};
        std::vector<std::thread> clients;
        for (auto& c : cases_) {
            clients.emplace_back([&c, &finished, &idle] {
                RunSession(*c->Session, *c->Socket, 120s);
                ++finished;
                const auto end = std::chrono::steady_clock::now() + 60s;
                while (!idle.load() && std::chrono::steady_clock::now() < end) {
                    pollfd pfd{c->Socket->Handle(), POLLIN, 0};
                    ::poll(&pfd, 1, 20);
                    while (auto datagram = c->Socket->TryReceive())
                        c->Session->OnDatagram(*datagram, std::chrono::steady_clock::now());
                }
            });
        }
        const auto end = std::chrono::steady_clock::now() + 150s;
        bool settled = false;
        while (!settled && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            if (finished.load() < cases_.size())
                continue;
            server_->Pool().Cleanup();
            settled = server_->Pool().ActiveCount() == 0;
        }
        idle.store(true);
        for (auto& t : clients)
            t.join();
        ASSERT_TRUE(settled) << "transfers still running";
    }

    void Check(const Case& c) {
        SCOPED_TRACE(c.Label + ": " + c.Session->Description() + "; relay dropped " +
                     std::to_string(c.Relay->Dropped()) + ", duplicated " +
                     std::to_string(c.Relay->Duplicated()) + ", held back " +
                     std::to_string(c.Relay->HeldBack()));
        const TftpSession& session = *c.Session;
        const Mode& mode = c.CaseMode;
        const SessionOutcome outcome = session.Outcome();
        ASSERT_TRUE(outcome == SessionOutcome::Completed || outcome == SessionOutcome::TimedOut);

        // Every transfer the server ran for this client; only the one the client locked onto may
        // complete. The others came from repeated requests and were told "Unknown transfer ID".
        std::vector<TTransferStats> mine;
        const TTransferStats* main = nullptr;
        const std::uint16_t serverPort = c.Relay->ServerPortBehind(session.TransferPort());
        for (const TTransferStats& stats : ended_)
            if (stats.ClientPort == c.Relay->BackPort())
                mine.push_back(stats);
        for (const TTransferStats& stats : mine) {
            if (stats.LocalPort == serverPort)
                main = &stats;
            else if (stats.State == tsCompleted)
                ADD_FAILURE() << "a second transfer for one request completed";
        }
        const std::string target = root_ + "/" + c.Name;
        const std::string stored = ReadFile(target);
        if (outcome == SessionOutcome::Completed) {
            ASSERT_NE(main, nullptr);
            EXPECT_EQ(TransferStateName(main->State), TransferStateName(tsCompleted)) << main->ErrorMessage;
            if (mode.Upload) {
                EXPECT_TRUE(stored == c.Content) << "stored " << stored.size() << " bytes";
            }
        } else {
            // A clean time-out: the server gave up too, and the target is the old file; or the
            // server stored the file and only its final ACKs were all lost.
            if (main != nullptr && !(mode.Upload && main->State == tsCompleted)) {
                EXPECT_EQ(TransferStateName(main->State), TransferStateName(tsTimedOut))
                    << main->ErrorMessage;
            }
            if (mode.Upload) {
                const bool completed = main != nullptr && main->State == tsCompleted;
                EXPECT_TRUE(stored == (completed ? c.Content : c.OldContent))
                    << "stored " << stored.size() << " bytes";
            }
        }
        if (!mode.Upload) {
            EXPECT_TRUE(stored == c.Content) << "a download changed its source";
        }

        if (main == nullptr)
            return;
        const auto traffic = c.Relay->Traffic();
        const auto found = traffic.find(serverPort);
        ASSERT_NE(found, traffic.end());
        const ServerPortTraffic& sent = found->second;
        const std::uint64_t blocks = mode.FileSize / mode.BlockSize + 1;
        const std::uint64_t retries = main->Retries;
        // A download's window is what the client's receive queue takes, which may be less than asked.
        const std::uint64_t window =
            mode.Upload ? mode.Window
                        : std::min<std::uint64_t>(mode.Window, WindowThatFitsClientQueue(mode.BlockSize));
        if (!mode.Upload) {
            // Each window goes out once per ACK that moves it, once per time-out and at most once per
            // repeat of the ACK before it (a report that its first block is lost), each attempt with
            // at most one probe of its tail; in lock-step that is the plain budget of RetryCount + 1
            // sends per block.
            const std::uint64_t repeats = window > 1 ? static_cast<std::uint64_t>(sent.RepeatedAcks) : 0;
            const std::uint64_t attempts = static_cast<std::uint64_t>(sent.NewHighAcks) + retries + repeats;
            const std::uint64_t probes = window > 1 ? attempts : 0;
            EXPECT_LE(static_cast<std::uint64_t>(sent.Data), window * attempts + probes);
            if (window == 1) {
                EXPECT_LE(static_cast<std::uint64_t>(sent.Data), blocks * (retryCount_ + 1));
            }
            if (c.Lossless) {
                // Nothing lost: besides the probes of a late answer, only the repeated last block of a
                // first window kept short until the client answered, and, for each datagram the path
                // duplicated, a window's blocks in flight once more: the client takes a repeated
                // newest block as the server's question and answers it before the window ends.
                EXPECT_EQ(retries, 0u);
                const std::uint64_t duplicates = static_cast<std::uint64_t>(c.Relay->Duplicated());
                const std::uint64_t extra = 1 + window * duplicates + probes;
                EXPECT_LE(static_cast<std::uint64_t>(sent.Data), blocks + extra);
            }
        } else {
            // Every DATA delivered is answered by at most one ACK; besides, only the OACK and one
            // repeat per time-out go out.
            EXPECT_LE(static_cast<std::uint64_t>(sent.Acks + sent.OAcks),
                      static_cast<std::uint64_t>(sent.DataDelivered) + retries + 1);
            if (c.Lossless) {
                EXPECT_EQ(retries, 0u);
                EXPECT_EQ(session.Retransmissions, 0);
                EXPECT_EQ(static_cast<std::uint64_t>(session.DataSent), blocks);
            }
        }
    }

    void CheckAll() {
        ended_ = events_.EndedTransfers();
        for (const auto& c : cases_)
            Check(*c);
        // Nothing else is left in the root: no temporary upload file, no partial file, no backup.
        std::vector<std::string> expected;
        for (const auto& c : cases_)
            expected.push_back(c->Name);
        std::vector<std::string> files = FilesBelow(root_);
        std::sort(files.begin(), files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
    }

    TempDir dir_;
    std::string root_;
    TSettings settings_{dir_.File("absent.ini")};
    int retryCount_ = 8;
    std::chrono::milliseconds timeout_ = LossyTimeout;
    std::unique_ptr<TTFTPServer> server_;
    std::uint16_t port_ = 0;
    EventRecorder events_;
    std::vector<TTransferStats> ended_;
    std::vector<std::unique_ptr<Case>> cases_;
};

// Lock-step uses large blocks to keep the number of time-outs low; a download's window 64 of 4 KiB
// blocks is held to the 25 that a client's default receive queue takes; the window-8 upload ends
// with an empty block.
const Mode Modes[] = {
    {"download lock-step", false, 1, 8192, 100 * 1024 + 77},
    {"download window 8", false, 8, 1024, 100 * 1024 + 311},
    {"download window 64", false, 64, 4096, 300 * 1024 + 5},
    {"upload lock-step", true, 1, 8192, 100 * 1024 + 77},
    {"upload window 8", true, 8, 1024, 100 * 1024},
    {"upload window 64", true, 64, 512, 200 * 1024 + 9},
};

void PrintTo(const Level& level, std::ostream* out) {
    *out << level.Name;
}

class LossyWireLevelTest : public LossyWireTest, public ::testing::WithParamInterface<Level> {};

// All modes run at once through their own relays, each with its own fixed seed.
TEST_P(LossyWireLevelTest, EveryTransferEndsExactOrCleanlyTimedOut) {
    StartServer(8, GetParam().Loss == 0 ? LosslessTimeout : LossyTimeout);
    std::uint32_t seed = 7000 + static_cast<std::uint32_t>(GetParam().Loss * 1000);
    for (const Mode& mode : Modes)
        AddCase(mode, GetParam(), seed++);
    RunAll();
    CheckAll();
}

INSTANTIATE_TEST_SUITE_P(Wire, LossyWireLevelTest, ::testing::ValuesIn(Levels),
                         [](const ::testing::TestParamInfo<Level>& info) {
                             return std::string(info.param.Id);
                         });

TEST_F(LossyWireTest, CutPathEndsInCleanTimeOutsOnBothSides) {
    // The path dies in the middle of each transfer. The server must time out after its retries,
    // the client after its own, and an upload must leave the old target as it was.
    StartServer(2, LossyTimeout / 2);
    const Level cut{"Cut", "path cut", 0, 0, 0};
    const Mode modes[] = {
        {"download lock-step", false, 1, 1024, 64 * 1024},
        {"download window 8", false, 8, 1024, 64 * 1024},
        {"upload lock-step", true, 1, 1024, 64 * 1024},
        {"upload window 8", true, 8, 1024, 64 * 1024},
    };
    std::uint32_t seed = 9100;
    for (const Mode& mode : modes) {
        FaultPlan plan;
        plan.CutAfterServerPackets = mode.Upload ? 5 : 12;
        // The client gives up well after the server's retry budget of three time-outs.
        AddCase(mode, cut, seed++, &plan, timeout_ * 9 / 2);
    }
    RunAll();
    for (const auto& c : cases_) {
        SCOPED_TRACE(c->Label);
        EXPECT_EQ(c->Session->Outcome(), SessionOutcome::TimedOut);
        EXPECT_GT(c->Session->BytesDone(), 0u);
    }
    CheckAll();
    for (const TTransferStats& stats : ended_) {
        EXPECT_EQ(TransferStateName(stats.State), TransferStateName(tsTimedOut)) << stats.Filename;
    }
}

// A longer run over many seeds and larger files, for hunting rare faults by hand:
//   LossyWire_test --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Soak*'
// TARNVALE_SOAK_ROUNDS sets the number of rounds (default 10).
TEST_F(LossyWireTest, DISABLED_Soak) {
    // Every level at once: the lossless cases' counts need the longer time-out.
    StartServer(8, LosslessTimeout);
    const char* roundsText = std::getenv("TARNVALE_SOAK_ROUNDS");
    const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 10;
    const Mode modes[] = {
        {"download lock-step", false, 1, 8192, 512 * 1024 + 3},
        {"download window 16", false, 16, 1428, 2 * 1024 * 1024 + 1},
        {"download window 64", false, 64, 8192, 4 * 1024 * 1024},
        {"upload lock-step", true, 1, 8192, 512 * 1024 + 3},
        {"upload window 16", true, 16, 1428, 2 * 1024 * 1024 + 1},
        {"upload window 64", true, 64, 1024, 1024 * 1024 + 17},
    };
    for (int round = 0; round < rounds; ++round) {
        cases_.clear();
        events_.Clear();
        for (const std::string& name : ListDirectory(root_))
            ::unlink((root_ + "/" + name).c_str());
        std::uint32_t seed = 50000 + static_cast<std::uint32_t>(round) * 100;
        for (const Mode& mode : modes)
            for (const Level& level : Levels)
                AddCase(mode, level, seed++);
        RunAll();
        CheckAll();
        if (HasFailure())
            return;
    }
}

} // namespace
} // namespace tarnvale::test
