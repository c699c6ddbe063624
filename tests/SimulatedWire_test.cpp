// The transfer's real driver over a wire in memory: a seeded channel that loses, duplicates, delays
// and reorders datagrams on a virtual clock, with the scripted client on the other end. Thousands
// of runs take no wall time beyond their own computing.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/Settings.h"
#include "common/TypeNames.h"
#include "core/engine/Transfer.h"
#include "core/engine/UploadFile.h"
#include "support/TftpSession.h"
#include "support/TransferHarness.h"

namespace tarnvale::test {
namespace {

constexpr std::uint16_t ListeningPort = 69;
constexpr std::uint16_t TransferPort = 50000;
constexpr std::uint16_t ClientPort = 40000;

struct WireFaults {
    double Loss = 0;
    double Duplication = 0;
    // Every datagram takes BaseDelayUs plus up to JitterUs more, so that datagrams sent close
    // together overtake each other.
    std::uint64_t BaseDelayUs = 500;
    std::uint64_t JitterUs = 0;
    // A loop that is behind: this share of arrivals is read by the transfer only LateReadUs after it
    // arrived, while it waits in the socket; its timer comes due meanwhile all the same.
    double LateReads = 0;
    std::uint64_t LateReadUs = 0;
};

class SimulatedRun;

// The transfer's side of the wire.
class SimulatedEndpoint final : public TDatagramEndpoint {
public:
    explicit SimulatedEndpoint(SimulatedRun& run);

    int Handle() const override { return -1; }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    bool SendDatagram(std::string_view payload) override;
    bool SendDatagrams(const TDatagramParts* datagrams, std::size_t count) override;
    bool SendToSender(std::string_view payload) override { return SendDatagram(payload); }
    TReceiveResult Receive(char* buffer, std::size_t capacity) override {
        if (inbox_.empty())
            return {TReceiveStatus::NothingQueued};
        const std::string datagram = std::move(inbox_.front());
        inbox_.pop_front();
        const std::size_t length = std::min(capacity, datagram.size());
        std::memcpy(buffer, datagram.data(), length);
        return {length == 0 ? TReceiveStatus::EmptyDatagram : TReceiveStatus::Datagram, length};
    }
    const sockaddr_storage& Sender() const override { return client_; }
    bool SenderIsPeer() const override { return true; }
    bool HasQueued() const override { return !inbox_.empty(); }
    const std::string& LastErrorText() const override { return noError_; }

    void Arrive(std::string datagram) { inbox_.push_back(std::move(datagram)); }

private:
    SimulatedRun& run_;
    std::deque<std::string> inbox_;
    sockaddr_storage client_{};
    bool open_ = true;
    const std::string noError_;
};

// One transfer and one client on a virtual clock: every event (a datagram arriving, a file
// operation done, either side's timer) happens at its time, in order.
class SimulatedRun final : public TFileOpHost {
public:
    // How long a file operation of a kind takes on the simulated disk.
    using FileDelay = std::function<std::uint64_t(TFileOpKind)>;
    // What the simulated disk does to an operation once its work has run (a fault it injects).
    using FileFault = std::function<void(TFileOp&)>;

    SimulatedRun(const TSettings& settings, const SessionConfig& config, const std::string& localPath,
                 const WireFaults& faults, std::uint32_t seed,
                 FileDelay fileDelay = [](TFileOpKind) { return std::uint64_t{50}; }, FileFault fileFault = {})
        : faults_(faults), random_(seed), fileDelay_(std::move(fileDelay)), fileFault_(std::move(fileFault)) {
        client_ = std::make_unique<TftpSession>(config, ListeningPort, [this](std::uint16_t port, std::string_view bytes) {
            // The request itself is the listener's business; the transfer exists already.
            if (port == TransferPort)
                Transmit(std::string(bytes), [this](std::string datagram) {
                    endpoint_->Arrive(std::move(datagram));
                    std::uniform_real_distribution<double> chance(0, 1);
                    if (faults_.LateReads > 0 && chance(random_) < faults_.LateReads)
                        Schedule(now_ + faults_.LateReadUs, [this] { ReadQueued(); });
                    else
                        ReadQueued();
                });
        });
        auto endpoint = std::make_unique<SimulatedEndpoint>(*this);
        endpoint_ = endpoint.get();
        transfer_ = std::make_unique<TTFTPTransfer>(
            7, "127.0.0.1", ClientPort, config.Upload ? tdPut : tdGet, config.Name, localPath, "octet",
            RequestedOptions(config.Options), TransferPolicyFrom(settings), std::move(endpoint), TransferPort);
        transfer_->OnFinished = [this](TTFTPTransfer& transfer) { stats_ = transfer.Stats(); };
    }

    // Runs until both sides are done; false when the event budget ran out first.
    bool Run() {
        client_->Start(Time());
        TLoopTransfer& transfer = *transfer_;
        Guarded([this](TLoopTransfer& transfer) { transfer.Begin(*this, 1, now_); });
        for (int steps = 0; steps < 2'000'000; ++steps) {
            const bool clientDone = client_->Done();
            const bool transferDone = transfer.Closed();
            if (clientDone && transferDone && events_.empty())
                return true;
            std::uint64_t next = UINT64_MAX;
            if (!events_.empty())
                next = events_.begin()->first;
            const std::uint64_t clientDue = Micros(client_->Deadline());
            if (!clientDone)
                next = std::min(next, clientDue);
            const std::uint64_t transferDue = transferDone ? 0 : transfer.DeadlineUs();
            if (transferDue != 0)
                next = std::min(next, transferDue);
            if (next == UINT64_MAX)
                return clientDone && transferDone;
            now_ = std::max(now_, next);
            if (!events_.empty() && events_.begin()->first <= now_) {
                auto event = std::move(events_.begin()->second);
                events_.erase(events_.begin());
                event();
            } else if (!clientDone && clientDue <= now_) {
                client_->OnTimer(Time());
            } else if (transferDue != 0 && transferDue <= now_) {
                Guarded([this](TLoopTransfer& transfer) { transfer.TimerFired(now_); });
            }
        }
        return false;
    }

    // From the transfer towards the client.
    void ToClient(std::string datagram) {
        Transmit(std::move(datagram), [this](std::string bytes) {
            Datagram received;
            received.Bytes = std::move(bytes);
            received.Port = TransferPort;
            received.Address = "127.0.0.1";
            client_->OnDatagram(received, Time());
        });
    }

    void SubmitFileOp(std::uint64_t, std::shared_ptr<TFileOp> op) override {
        op->StartedUs = now_;
        // The file is a real one below the root, read at once; its answer comes when the simulated
        // disk has taken its time.
        op->Work(*op);
        op->Work = nullptr;
        if (fileFault_)
            fileFault_(*op);
        Schedule(now_ + fileDelay_(op->Kind), [this, op] {
            Guarded([this, op](TLoopTransfer& transfer) {
                if (!transfer.Closed())
                    transfer.FileDone(now_, *op);
            });
        });
    }
    void ReleaseFileOp(std::shared_ptr<TFileOp>) override {}

    const TftpSession& Client() const { return *client_; }
    const TTFTPTransfer& Transfer() const { return *transfer_; }
    TTFTPTransfer& Transfer() { return *transfer_; }
    std::uint64_t NowUs() const { return now_; }
    const TTransferStats& Stats() const { return stats_; }
    std::uint64_t Dropped() const { return dropped_; }

private:
    static constexpr std::uint64_t Epoch = 1'000'000'000'000;
    SessionClock::time_point Time() const {
        return SessionClock::time_point(std::chrono::microseconds(Epoch + now_));
    }
    static std::uint64_t Micros(SessionClock::time_point at) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        return us <= static_cast<long long>(Epoch) ? 0 : static_cast<std::uint64_t>(us) - Epoch;
    }
    void Schedule(std::uint64_t at, std::function<void()> event) { events_.emplace(at, std::move(event)); }
    void ReadQueued() {
        Guarded([this](TLoopTransfer& transfer) {
            if (!transfer.Closed())
                transfer.Readable(now_);
        });
    }

    // As the event loop runs a step: whatever it raises fails the transfer instead of leaving it.
    template <typename Step>
    void Guarded(Step step) {
        TLoopTransfer& transfer = *transfer_;
        try {
            step(transfer);
        } catch (const std::exception& error) {
            transfer.Fail(error.what());
        }
    }

    void Transmit(std::string datagram, std::function<void(std::string)> deliver) {
        std::uniform_real_distribution<double> chance(0, 1);
        if (chance(random_) < faults_.Loss) {
            ++dropped_;
            return;
        }
        const int copies = chance(random_) < faults_.Duplication ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            const std::uint64_t jitter =
                faults_.JitterUs == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, faults_.JitterUs)(random_);
            Schedule(now_ + faults_.BaseDelayUs + jitter, [deliver, datagram] { deliver(datagram); });
        }
    }

    const WireFaults faults_;
    std::mt19937 random_;
    const FileDelay fileDelay_;
    const FileFault fileFault_;
    std::uint64_t now_ = 0;
    std::multimap<std::uint64_t, std::function<void()>> events_;
    std::unique_ptr<TftpSession> client_;
    SimulatedEndpoint* endpoint_ = nullptr;
    std::unique_ptr<TTFTPTransfer> transfer_;
    TTransferStats stats_;
    std::uint64_t dropped_ = 0;
};

SimulatedEndpoint::SimulatedEndpoint(SimulatedRun& run) : run_(run) {
    auto* address = reinterpret_cast<sockaddr_in*>(&client_);
    address->sin_family = AF_INET;
    address->sin_port = htons(ClientPort);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

bool SimulatedEndpoint::SendDatagram(std::string_view payload) {
    run_.ToClient(std::string(payload));
    return true;
}

bool SimulatedEndpoint::SendDatagrams(const TDatagramParts* datagrams, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        run_.ToClient(std::string(datagrams[i].Head) + std::string(datagrams[i].Body));
    return true;
}

struct Mode {
    const char* Name;
    bool Upload;
    unsigned Window;
    std::size_t BlockSize;
    std::size_t FileSize;
};

struct Level {
    const char* Name;
    WireFaults Faults;
};

class SimulatedWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.RootDirectory = dir_.Path();
        settings_.TimeoutSeconds = 1;
        settings_.RetryCount = 8;
        settings_.MaxWindowSize = 64;
        settings_.MaxBlockSize = 65464;
        settings_.FileConflictMode = 0;
        settings_.MaxFileSizeMB = 0;
    }

    // One run; checks that it ends exact or cleanly timed out on both sides.
    void RunOnce(const Mode& mode, const WireFaults& faults, std::uint32_t seed, int& completed,
                 TTransferStats* stats = nullptr) {
        SCOPED_TRACE(std::string(mode.Name) + ", seed " + std::to_string(seed));
        const std::string name = mode.Upload ? "up.bin" : "down.bin";
        const std::string path = dir_.File(name);
        const auto content = std::make_shared<const std::string>(RandomBytes(mode.FileSize, seed));
        const std::string old = "old";
        WriteFile(path, mode.Upload ? old : *content);
        SessionConfig config;
        config.Upload = mode.Upload;
        config.Name = name;
        config.Content = content;
        config.Options = {{"blksize", std::to_string(mode.BlockSize)}};
        if (mode.Window > 1)
            config.Options.emplace_back("windowsize", std::to_string(mode.Window));
        config.Timeout = std::chrono::milliseconds(300);
        config.GiveUpAfter = std::chrono::milliseconds(20000);
        SimulatedRun run(settings_, config, path, faults, seed);
        ASSERT_TRUE(run.Run()) << run.Client().Description();
        const SessionOutcome outcome = run.Client().Outcome();
        ASSERT_TRUE(outcome == SessionOutcome::Completed || outcome == SessionOutcome::TimedOut)
            << OutcomeName(outcome) << ": " << run.Client().Description();
        const std::string stored = ReadFile(path);
        if (stats != nullptr)
            *stats = run.Stats();
        if (outcome == SessionOutcome::Completed) {
            ++completed;
            EXPECT_EQ(TransferStateName(run.Stats().State), TransferStateName(tsCompleted))
                << run.Stats().ErrorMessage;
            EXPECT_TRUE(stored == *content) << "stored " << stored.size() << " bytes";
        } else {
            // The server gave up too and left the target as it was, or it stored the file and only
            // its final ACKs were all lost.
            const bool kept = mode.Upload && run.Stats().State == tsCompleted;
            if (!kept) {
                EXPECT_EQ(TransferStateName(run.Stats().State), TransferStateName(tsTimedOut));
            }
            EXPECT_TRUE(stored == (mode.Upload && !kept ? old : *content));
        }
    }

    TempDir dir_;
    TSettings settings_{dir_.File("absent.ini")};
};

const Mode Modes[] = {
    {"download lock-step", false, 1, 512, 20 * 512 + 77},
    {"download window 8", false, 8, 1024, 30 * 1024 + 311},
    {"download window 16, ending empty", false, 16, 512, 40 * 512},
    {"upload lock-step", true, 1, 512, 20 * 512 + 77},
    {"upload window 8", true, 8, 1024, 30 * 1024},
};

const Level Levels[] = {
    {"clean", {0, 0, 500, 0}},
    {"lossy", {0.05, 0, 500, 0}},
    {"duplicating", {0, 0.1, 500, 0}},
    {"reordering", {0, 0, 500, 3000}},
    {"everything", {0.05, 0.05, 500, 3000}},
};

// 1,000 seeds over the modes and levels: loss, duplication and reordering, each alone and together.
TEST_F(SimulatedWireTest, EveryTransferEndsExactOrCleanlyTimedOutOverAThousandSeeds) {
    int runs = 0;
    for (const Level& level : Levels) {
        SCOPED_TRACE(level.Name);
        int completed = 0;
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            for (const Mode& mode : Modes) {
                RunOnce(mode, level.Faults, seed * 7919 + static_cast<std::uint32_t>(runs), completed);
                ++runs;
                if (HasFatalFailure())
                    return;
            }
        }
        // Mild faults: the client's own retries carry nearly every transfer through.
        EXPECT_GE(completed, 190) << level.Name;
    }
    EXPECT_EQ(runs, 1000);
}

// Block numbers roll over past 65535 within one session, in both directions, under loss and
// duplication: small blocks make a file of more than 65536 blocks. (Reordering within a window
// costs a re-send of the window's rest each time, so a long run of it is left to the test above.)
TEST_F(SimulatedWireTest, BlockNumbersRollOverWithinASessionOnAFaultyWire) {
    const Mode modes[] = {
        {"download window 64", false, 64, 8, 66000 * 8 + 3},
        {"upload window 32", true, 32, 8, 66000 * 8 + 3},
    };
    int completed = 0;
    for (std::uint32_t seed = 1; seed <= 3; ++seed)
        for (const Mode& mode : modes)
            RunOnce(mode, {0.002, 0.002, 500, 0}, seed, completed);
    EXPECT_EQ(completed, 6);
}

// A loop that is behind reads its sockets late, so an answer can wait in the socket past the deadline
// of its re-send. It is taken before the deadline is acted on: on a loss-free wire nothing is sent
// twice, however late the loop.
TEST_F(SimulatedWireTest, ALoopThatIsBehindResendsNothingOnALossFreeWire) {
    const WireFaults behind{0, 0, 500, 0, 0.1, 200'000};
    int completed = 0;
    int runs = 0;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        for (const Mode& mode : Modes) {
            TTransferStats stats;
            RunOnce(mode, behind, seed, completed, &stats);
            ++runs;
            EXPECT_EQ(stats.Retries, 0u) << mode.Name << ", seed " << seed;
            EXPECT_EQ(stats.BlocksResent, 0u) << mode.Name << ", seed " << seed;
        }
    }
    EXPECT_EQ(completed, runs);
}

// A disk that does not answer: the file operation outlasts the transfer's budget of silence
// (RetryCount + 1 time-outs), and the transfer ends with an error its client is told, whichever
// operation it was waiting for.
TEST_F(SimulatedWireTest, AFileOperationPastItsBudgetEndsTheTransferWithAnError) {
    struct Case {
        const char* name;
        bool upload;
        TFileOpKind stuck;
    } cases[] = {
        {"download waiting for its open", false, TFileOpKind::OpenForRead},
        {"upload waiting for its open", true, TFileOpKind::OpenForWrite},
        {"upload waiting for its commit", true, TFileOpKind::Commit},
    };
    settings_.RetryCount = 2; // a budget of 3 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.upload ? "up.bin" : "down.bin";
        const std::string path = dir_.File(name);
        const auto content = std::make_shared<const std::string>(RandomBytes(3000, 9));
        WriteFile(path, c.upload ? "old" : *content);
        SessionConfig config;
        config.Upload = c.upload;
        config.Name = name;
        config.Content = content;
        config.Timeout = std::chrono::milliseconds(300);
        SimulatedRun run(settings_, config, path, {}, 1, [&](TFileOpKind kind) {
            return kind == c.stuck ? std::uint64_t{3600} * 1000000 : std::uint64_t{50};
        });
        ASSERT_TRUE(run.Run()) << run.Client().Description();
        EXPECT_EQ(run.Client().Outcome(), SessionOutcome::PeerError) << run.Client().Description();
        ASSERT_TRUE(run.Client().Error().has_value());
        EXPECT_EQ(run.Client().Error()->ErrorText(), "File operation timed out");
        EXPECT_EQ(TransferStateName(run.Stats().State), TransferStateName(tsFailed));
        EXPECT_EQ(run.Transfer().StalledOnFileSeconds(), 3u);
        // A commit that never answers may still land some day; an upload that never opened cannot.
        if (c.stuck == TFileOpKind::OpenForWrite) {
            EXPECT_TRUE(ReadFile(path) == "old");
        }
    }
}

// A failure in the middle of a transfer, whatever its cause, ends it the one way: the client is told
// where the protocol lets it be, the outcome is failed with its reason, and an upload leaves the
// target as it was and no temporary file by the time its end is told.
TEST_F(SimulatedWireTest, AFailureMidTransferEndsItTheOneWayWhateverItsCause) {
    enum class Fault { FileShrinks, WriteFails, StepRaises };
    constexpr int NotTold = -1; // the client hears nothing and gives up on its own
    struct Case {
        const char* name;
        bool upload;
        Fault fault;
        int clientError;
        const char* reason;
    } cases[] = {
        {"download whose file shrinks while it is sent", false, Fault::FileShrinks, errUndefined, "Stream read error"},
        {"upload whose write fails", true, Fault::WriteFails, errDiskFull, "No space left on device"},
        {"download whose step raises", false, Fault::StepRaises, NotTold, "step raised"},
        {"upload whose step raises", true, Fault::StepRaises, NotTold, "step raised"},
    };
    // Larger than one write and than the first read, and long enough for a second progress report.
    constexpr std::size_t Size = 600 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.upload ? "up.bin" : "down.bin";
        const std::string path = dir_.File(name);
        const auto content = std::make_shared<const std::string>(RandomBytes(Size, 5));
        WriteFile(path, c.upload ? "old" : *content);
        SessionConfig config;
        config.Upload = c.upload;
        config.Name = name;
        config.Content = content;
        config.Options = {{"blksize", "1024"}};
        config.Timeout = std::chrono::milliseconds(300);
        config.GiveUpAfter = std::chrono::milliseconds(3000);
        auto fileFault = [&](TFileOp& op) {
            if (c.fault == Fault::FileShrinks && op.Kind == TFileOpKind::OpenForRead) {
                ASSERT_EQ(::truncate(path.c_str(), 100 * 1024), 0);
            }
            if (c.fault == Fault::WriteFails && op.Kind == TFileOpKind::Write) {
                op.Result = 1;
                op.Error = c.reason;
            }
        };
        SimulatedRun run(settings_, config, path, {}, 1, [](TFileOpKind) { return std::uint64_t{50}; }, fileFault);
        int progressReports = 0;
        run.Transfer().OnProgress = [&](TTFTPTransfer&) {
            if (c.fault == Fault::StepRaises && ++progressReports == 2)
                throw std::runtime_error(c.reason);
        };
        int temporaryFilesAtEnd = -1;
        const auto recordStats = run.Transfer().OnFinished;
        run.Transfer().OnFinished = [&](TTFTPTransfer& transfer) {
            recordStats(transfer);
            const std::vector<std::string> names = ListDirectory(dir_.Path());
            temporaryFilesAtEnd = static_cast<int>(std::count_if(names.begin(), names.end(), IsTemporaryUploadName));
        };
        ASSERT_TRUE(run.Run()) << run.Client().Description();
        EXPECT_EQ(TransferStateName(run.Stats().State), TransferStateName(tsFailed));
        EXPECT_EQ(run.Stats().ErrorMessage, c.reason);
        if (c.clientError == NotTold) {
            EXPECT_EQ(run.Client().Outcome(), SessionOutcome::TimedOut) << run.Client().Description();
        } else {
            EXPECT_EQ(run.Client().Outcome(), SessionOutcome::PeerError) << run.Client().Description();
            ASSERT_TRUE(run.Client().Error().has_value());
            EXPECT_EQ(run.Client().Error()->Block(), c.clientError);
            EXPECT_EQ(run.Client().Error()->ErrorText(), c.reason);
        }
        EXPECT_EQ(temporaryFilesAtEnd, 0);
        if (c.upload) {
            EXPECT_TRUE(ReadFile(path) == "old");
        }
    }
}

} // namespace
} // namespace tarnvale::test
