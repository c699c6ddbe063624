// Uploads carried out by a transfer against a scripted client over loopback.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/DateTime.h"
#include "core/engine/UploadFile.h"
#include "support/TransferHarness.h"

using namespace tarnvale;
using namespace tarnvale::test;

namespace {

// A client uploading `content` to report.bin in an otherwise empty directory. The time-out is one no
// case waits out unless it asks for a shorter one.
struct UploadFixture {
    // Members are built in declaration order, not in the order of this list: dir comes first, so
    // settings and the default-initialised target can already use its path. The content is size
    // bytes from RandomBytes, and every check of a stored file compares against it.
    explicit UploadFixture(std::size_t size, std::chrono::milliseconds timeout = 2s,
                           std::int32_t retryCount = 1, const std::string& clientAddress = "127.0.0.1")
        : settings(FastSettings(dir, 1, retryCount)), timeout(timeout), content(RandomBytes(size, 11)),
          client(clientAddress) {}

    // Built from settings and timeout at each call, so a test may change either after construction
    // and before Start, as the conflict-mode and time-out tests do.
    TTransferPolicy Policy() const { return PolicyWith(settings, timeout); }

    // Starts the transfer and returns its first packet.
    std::optional<Datagram> Start(const OptionList& options = {}, const std::string& clientIP = "127.0.0.1") {
        // A new TransferRun replaces any earlier one. The returned packet is the transfer's answer
        // to the request: ACK 0, an OACK when options were granted, or an ERROR; it is empty if
        // nothing arrives within 2 s.
        run = std::make_unique<TransferRun>(Policy(), tdPut, target, client, options, clientIP);
        run->Start();
        return client.Receive(2s);
    }

    // Sends blocks first..last (of 512 bytes) in lock-step, each answered by its own ACK.
    void SendLockStep(std::uint32_t first, std::uint32_t last) {
        // The range is inclusive. The ASSERTs return only from this helper, so a failed block ends
        // the loop, but the calling test goes on with its next statements.
        for (std::uint32_t block = first; block <= last; ++block) {
            client.SendTo(run->Port(), Data(Wire(block), Block(block)));
            const auto ack = client.Receive(2s);
            ASSERT_TRUE(ack) << "block " << block;
            ASSERT_EQ(ack->Opcode(), opACK);
            ASSERT_EQ(ack->Block(), Wire(block));
        }
    }

    // Block numbers start at 1, so block n starts at byte 512·(n−1). For 1300 bytes, block 3 is
    // bytes 1024..1299 (276 bytes); for exactly 1024 bytes, block 3 is the empty string that ends
    // the transfer.
    std::string Block(std::uint32_t block) const {
        return content.substr(std::size_t{512} * (block - 1), 512);
    }
    // What a client could ask for: the lock file that orders commits is the server's own.
    std::vector<std::string> Files() const {
        // Sorting puts report.bin before any report.bin.<stamp> backup, which ConflictModes relies
        // on when it reads files[0] and files[1].
        std::vector<std::string> names = ListDirectory(dir.Path());
        std::erase(names, std::string(CommitLockFileName));
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    TSettings settings;
    std::chrono::milliseconds timeout; // zero: the configured TimeoutSeconds
    std::string target = dir.File("report.bin");
    std::string content;
    UdpClient client;
    std::unique_ptr<TransferRun> run;
};

// The listing expected when an upload ends with the target and nothing else: no temporary file and
// no backup.
const std::vector<std::string> OnlyTarget = {"report.bin"};

// An ACK with block 0 is how the transfer accepts a write request when it acknowledges no option.
// A failed ASSERT here returns from this helper only.
void ExpectAckZero(const std::optional<Datagram>& reply) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Opcode(), opACK);
    EXPECT_EQ(reply->Block(), 0);
}

// Each size runs once without options and once with a tsize option, which changes only the first
// reply and the reported FileSize.
TEST(UploadTransfer, LockStepIsByteExactAndInPlaceBeforeTheFinalAck) {
    for (const bool announceSize : {false, true}) {
        // The sizes sit on both sides of 512-byte boundaries. A multiple of 512, including 0, ends
        // with an empty block: 1024 bytes go as two blocks of 512 and an empty block 3.
        for (const std::size_t size : {0u, 1u, 512u, 1000u, 1024u, 1536u, 3000u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes" + (announceSize ? ", tsize" : ""));
            UploadFixture f(size);
            // With tsize the transfer answers with an OACK that echoes the announced size. Without
            // options it answers ACK 0.
            const auto first = announceSize ? f.Start({{"tsize", std::to_string(size)}}) : f.Start();
            if (announceSize) {
                ASSERT_TRUE(first);
                EXPECT_EQ(first->Opcode(), opOACK);
                EXPECT_EQ(first->Options(),
                          (std::map<std::string, std::string>{{"tsize", std::to_string(size)}}));
            } else {
                ExpectAckZero(first);
            }
            // Sends the whole content in 512-byte blocks, one block per window, and collects every
            // ACK it receives.
            const SentFile sent = SendFile(f.client, f.run->Port(), f.content, 512, 1);
            ASSERT_TRUE(sent.Acknowledged);
            // The final ACK promises a stored file: it is in place, whole, and alone.
            EXPECT_TRUE(ReadFile(f.target) == f.content);
            EXPECT_EQ(f.Files(), OnlyTarget);
            // One ACK per block, numbered from 1, for size/512 + 1 blocks. For example, 3000 bytes
            // give five full blocks and a 440-byte block 6, and 0 bytes give one empty block 1.
            std::vector<std::uint16_t> acks(size / 512 + 1);
            for (std::size_t i = 0; i < acks.size(); ++i)
                acks[i] = static_cast<std::uint16_t>(i + 1);
            EXPECT_EQ(sent.Acks, acks);
            const auto outcome = f.run->Wait();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->Stats.State, tsCompleted) << outcome->Stats.ErrorMessage;
            EXPECT_EQ(outcome->Stats.BytesTransferred, static_cast<std::int64_t>(size));
            // FileSize comes only from an announced tsize. An unannounced upload reports 0 even
            // though its bytes arrived.
            EXPECT_EQ(outcome->Stats.FileSize, announceSize ? static_cast<std::int64_t>(size) : 0);
            // The count includes the final short or empty block.
            EXPECT_EQ(outcome->Stats.BlockCount, acks.size());
        }
    }
}

// Mode 0 replaces an existing target, mode 1 keeps it under a time-stamped name, and mode 2
// refuses. Modes 1 and 2 are also run with no file in the way.
TEST(UploadTransfer, ConflictModes) {
    enum Existing { None, AtRequest, DuringUpload };
    struct Case {
        const char* name;
        std::uint8_t mode;
        Existing existing;
        bool stored;      // the upload ends up at the target
        bool keepsBackup; // the old file survives under a time-stamped name
    };
    const std::vector<Case> cases = {
        {"replace", 0, AtRequest, true, false},
        {"move aside", 1, AtRequest, true, true},
        {"move aside, nothing there", 1, None, true, false},
        {"refuse at request", 2, AtRequest, false, false},
        {"refuse a file that appeared meanwhile", 2, DuringUpload, false, false},
        {"refuse, nothing there", 2, None, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFixture f(1300);
        f.settings.FileConflictMode = c.mode;
        const std::string old = "the file that was there";
        if (c.existing == AtRequest)
            WriteFile(f.target, old);
        // Taken before Start and again after Wait, so the backup's stamp must lie between the two
        // when the stamps are compared as text.
        const std::string before = FormatFileStamp(NowLocal());
        const auto first = f.Start();
        ASSERT_TRUE(first);
        // A file that exists at the request is refused at once: the first reply is ERROR 6, and no
        // block is sent.
        if (c.mode == 2 && c.existing == AtRequest) {
            EXPECT_EQ(first->Opcode(), opERROR);
            EXPECT_EQ(first->Block(), 6);
            EXPECT_EQ(first->ErrorText(), "File already exists");
        } else {
            ExpectAckZero(first);
            // Block 1 is accepted before the file appears. A file created during the upload is
            // therefore only met later, while the remaining blocks are sent.
            f.SendLockStep(1, 1);
            if (c.existing == DuringUpload)
                WriteFile(f.target, old);
            // The trailing 2 starts at block 2, because block 1 has already been acknowledged.
            const SentFile sent = SendFile(f.client, f.run->Port(), f.content, 512, 1, 2);
            EXPECT_EQ(sent.Acknowledged, c.stored);
            if (!c.stored) {
                ASSERT_TRUE(sent.Error);
                EXPECT_EQ(sent.Error->Block(), 6);
                EXPECT_EQ(sent.Error->ErrorText(), "File already exists");
            }
        }
        const auto outcome = f.run->Wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, c.stored ? tsCompleted : tsFailed);
        const std::string after = FormatFileStamp(NowLocal());
        // A refused upload leaves the test's own file untouched. A stored upload replaces the
        // contents, whether or not a backup was kept.
        EXPECT_TRUE(ReadFile(f.target) == (c.stored ? f.content : old));
        std::vector<std::string> files = f.Files();
        // An ASSERT, so files[1] is never read when the count is wrong.
        ASSERT_EQ(files.size(), c.keepsBackup ? 2u : 1u);
        EXPECT_EQ(files[0], "report.bin");
        if (c.keepsBackup) {
            EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(report\.bin\.\d{8}-\d{6})"))) << files[1];
            const std::string stamp = files[1].substr(std::string("report.bin.").size());
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            EXPECT_EQ(ReadFile(f.dir.File(files[1])), old);
        }
    }
}

// MaxFileSizeMB 1 allows 1048576 bytes, exactly 2048 full blocks of 512. One byte more needs block
// 2049, which is where the refusal must come.
TEST(UploadTransfer, SizeLimitIsEnforcedWhileReceiving) {
    struct Case {
        const char* tsize; // nullptr: not announced
        std::size_t size;
        bool passes;
    };
    const std::vector<Case> cases = {
        {nullptr, 1048576, true},
        {nullptr, 1048577, false},
        {"1048576", 1048576, true},
        {"1000", 1048577, false}, // an announcement does not stand in for the count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, tsize " + (c.tsize ? c.tsize : "none"));
        UploadFixture f(c.size);
        f.settings.MaxFileSizeMB = 1;
        ASSERT_TRUE(c.tsize ? f.Start({{"tsize", c.tsize}}) : f.Start());
        const SentFile sent = SendFile(f.client, f.run->Port(), f.content, 512, 1);
        const auto outcome = f.run->Wait();
        ASSERT_TRUE(outcome);
        if (c.passes) {
            EXPECT_TRUE(sent.Acknowledged);
            EXPECT_EQ(outcome->Stats.State, tsCompleted);
            EXPECT_TRUE(ReadFile(f.target) == f.content);
            continue;
        }
        ASSERT_TRUE(sent.Error);
        EXPECT_EQ(sent.Error->Block(), 3);
        EXPECT_EQ(sent.Error->ErrorText(), "File size limit exceeded");
        EXPECT_EQ(sent.LastBlockSent, 2049u) << "refused at the block carrying byte 1048577";
        EXPECT_EQ(outcome->Stats.State, tsFailed);
        EXPECT_EQ(outcome->Stats.ErrorCode, 3);
        // Refused at block 2049, the upload leaves nothing behind: neither a partial target nor
        // any other file.
        EXPECT_TRUE(f.Files().empty());
    }
}

TEST(UploadTransfer, WithheldBlockOfAWindowIsStoredInOrder) {
    // 9·512 + 200 = 4808 bytes, so blocks 1..9 are full and block 10 holds the last 200.
    UploadFixture f(9 * 512 + 200, 2s, 3); // blocks 1..10
    // Once windowsize 4 is granted, the transfer acknowledges after every fourth block in order,
    // or earlier when a gap shows.
    const auto first = f.Start({{"windowsize", "4"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Options(), (std::map<std::string, std::string>{{"windowsize", "4"}}));
    for (const std::uint32_t block : {1u, 3u, 4u})
        f.client.SendTo(f.run->Port(), Data(Wire(block), f.Block(block)));
    // Block 2 is missing: the transfer names the last block it holds in order as soon as it sees
    // the gap.
    auto ack = f.client.Receive(2500ms);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Opcode(), opACK);
    EXPECT_EQ(ack->Block(), 1);
    // The client resends the whole window from the missing block on. Blocks 3 and 4 therefore
    // arrive a second time and are taken in order after 2, followed by 5.
    for (const std::uint32_t block : {2u, 3u, 4u, 5u})
        f.client.SendTo(f.run->Port(), Data(Wire(block), f.Block(block)));
    ack = f.client.Receive(500ms);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Opcode(), opACK);
    EXPECT_EQ(ack->Block(), 5) << "the window 2..5 is acknowledged as a whole";
    // Windows of 4 from block 6: blocks 6..9 end in ACK 9, and the short last window of block 10
    // ends in ACK 10.
    const SentFile rest = SendFile(f.client, f.run->Port(), f.content, 512, 4, 6);
    ASSERT_TRUE(rest.Acknowledged);
    EXPECT_EQ(rest.Acks, (std::vector<std::uint16_t>{9, 10}));
    EXPECT_TRUE(ReadFile(f.target) == f.content);
    const auto outcome = f.run->Wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsCompleted);
    EXPECT_EQ(outcome->Stats.BytesTransferred, static_cast<std::int64_t>(f.content.size()));
}

TEST(UploadTransfer, BlockNumbersRollOverPast65535) {
    // 65549 blocks of 8 bytes and a last block of 5 bytes. Wire block numbers are 16 bits, so the
    // count wraps past 65535 before the end.
    constexpr std::size_t size = 8 * 65549 + 5; // blocks 1..65550
    RunRowsAtOnce(std::vector<unsigned>{15u, 64u}, [&](unsigned window) {
        SCOPED_TRACE("window " + std::to_string(window));
        UploadFixture f(size);
        // Raised so that a requested window of 64 can be granted.
        f.settings.MaxWindowSize = 64;
        ASSERT_TRUE(f.Start({{"blksize", "8"}, {"windowsize", std::to_string(window)}}));
        const SentFile sent = SendFile(f.client, f.run->Port(), f.content, 8, window);
        ASSERT_TRUE(sent.Acknowledged);
        // The division rounds up. A window of 15 needs 65550/15 = 4370 ACKs, and a window of 64
        // needs 1024 full windows plus one of 14 blocks, so 1025 ACKs.
        EXPECT_EQ(sent.Acks.size(), (65550 + window - 1) / window) << "one ACK per window, no more";
        EXPECT_TRUE(ReadFile(f.target) == f.content);
        const auto outcome = f.run->Wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, tsCompleted);
        EXPECT_EQ(outcome->Stats.BlockCount, 65550u);
        EXPECT_EQ(outcome->Stats.BytesTransferred, static_cast<std::int64_t>(size));
    });
}

// Silence, a local cancel and an ERROR from the client must each end the upload without a partial
// file and with the earlier file at the target unchanged.
TEST(UploadTransfer, UnsuccessfulEndLeavesNoPartialFileAndTheTargetUntouched) {
    enum Ending { Silence, Cancel, ClientError };
    RunRowsAtOnce(std::vector<Ending>{Silence, Cancel, ClientError}, [&](Ending ending) {
        SCOPED_TRACE("ending " + std::to_string(ending));
        // Only silence waits out the time-out; the other endings must come long before it.
        UploadFixture f(5000, ending == Silence ? ShortTimeout : 2000ms, 1);
        const std::string old = "the file that was there";
        // An existing target, which every unsuccessful ending must leave as it was.
        WriteFile(f.target, old);
        ExpectAckZero(f.Start());
        f.SendLockStep(1, 1);
        // Before block 2 and its ACK: the silence measured from here is never too short.
        const auto acted = Clock::now();
        // Two blocks are already taken when the ending comes, so it must discard data that was
        // actually received.
        f.SendLockStep(2, 2);
        if (ending == Cancel)
            f.run->Transfer().Cancel();
        if (ending == ClientError)
            f.client.SendTo(f.run->Port(), Error(0, "user aborted"));
        const auto outcome = f.run->Wait(4s);
        ASSERT_TRUE(outcome);
        std::vector<Datagram> replies;
        // Collects whatever the transfer still sends, until 50 ms pass without a datagram.
        while (auto datagram = f.client.Receive(50ms))
            replies.push_back(*datagram);
        switch (ending) {
        case Silence:
            EXPECT_EQ(outcome->Stats.State, tsTimedOut);
            // With one retry, silence ends after two waits of ShortTimeout. The lower bound is two
            // time-outs less a fifth of one.
            EXPECT_GE(outcome->At - acted, 2 * ShortTimeout - ShortTimeout / 5);
            ASSERT_EQ(replies.size(), 1u) << "the last ACK again, after the first silent time-out";
            EXPECT_EQ(replies[0].Opcode(), opACK);
            EXPECT_EQ(replies[0].Block(), 2);
            break;
        case Cancel:
            // Cancelling sends the client exactly one ERROR, with code 0, well before any
            // time-out.
            EXPECT_EQ(outcome->Stats.State, tsCancelled);
            EXPECT_LT(outcome->At - acted, 500ms);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].Opcode(), opERROR);
            EXPECT_EQ(replies[0].Block(), 0);
            break;
        case ClientError:
            EXPECT_EQ(outcome->Stats.State, tsFailed);
            EXPECT_EQ(outcome->Stats.ErrorMessage, "user aborted");
            // The client's own ERROR gets no answer.
            EXPECT_TRUE(replies.empty());
            break;
        }
        EXPECT_EQ(f.Files(), OnlyTarget);
        EXPECT_EQ(ReadFile(f.target), old);
    });
}

// The OACK is sent again when block 1 does not come within one time-out, and that repeat counts as
// one retry.
TEST(UploadTransfer, OAckIsResentBeforeTheFirstBlock) {
    // TimeoutSeconds 0 acts as 1, and without a "timeout" option that second is the wait (here run
    // at a short time-out).
    UploadFixture f(1000, 0ms, 2);
    f.settings.TimeoutSeconds = 0;
    // With f.timeout zero, Policy falls back to TimeoutSeconds, and 0 is raised to one second.
    EXPECT_EQ(f.Policy().TimeoutUs, 1'000'000u);
    // Only now is the time-out shortened, so the run itself does not wait a full second.
    f.timeout = ShortTimeout;
    const auto first = f.Start({{"tsize", "1000"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Opcode(), opOACK);
    const auto again = f.client.Receive(ShortTimeout + Slack);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Bytes, first->Bytes) << "options are acknowledged by the OACK, never by ACK 0";
    // The repeat comes about one ShortTimeout after the start: no earlier than four fifths of it,
    // and before ShortTimeout plus Slack.
    EXPECT_GE(Since(f.run->Started()), ShortTimeout * 4 / 5);
    EXPECT_LT(Since(f.run->Started()), ShortTimeout + Slack);
    ASSERT_TRUE(SendFile(f.client, f.run->Port(), f.content, 512, 1).Acknowledged);
    const auto outcome = f.run->Wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsCompleted);
    EXPECT_EQ(outcome->Stats.FileSize, 1000);
    // The single repeated OACK is the one retry.
    EXPECT_EQ(outcome->Stats.Retries, 1u);
}

TEST(UploadTransfer, NegativeRetryCountWaitsOnce) {
    // TimeoutSeconds 0 as well: a wait of one second (here run at a short time-out).
    UploadFixture f(1000, 0ms, -4);
    f.settings.TimeoutSeconds = 0;
    EXPECT_EQ(f.Policy().TimeoutUs, 1'000'000u);
    // A negative retry count becomes 0: one wait and no repeat.
    EXPECT_EQ(f.Policy().RetryCount, 0u);
    f.timeout = ShortTimeout;
    ExpectAckZero(f.Start());
    const auto outcome = f.run->Wait(3s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsTimedOut);
    // Retries counts the time-out that ended the transfer, even though nothing was resent.
    EXPECT_EQ(outcome->Stats.Retries, 1u);
    EXPECT_GE(outcome->At - f.run->Started(), ShortTimeout * 9 / 10);
    // After giving up, the transfer sends nothing more: no repeated ACK 0 and no ERROR.
    EXPECT_FALSE(f.client.Receive(50ms));
    // No block ever arrived, so no file was created.
    EXPECT_TRUE(f.Files().empty());
}

TEST(UploadTransfer, RepeatedFinalBlockIsAcknowledgedAgainAfterTheEnd) {
    // The lingering lasts one time-out of the server's, also when the client asked for minutes.
    constexpr auto lingering = 3 * ShortTimeout;
    RunRowsAtOnce(std::vector<bool>{false, true}, [&](bool longClientTimeout) {
        SCOPED_TRACE(longClientTimeout ? "client timeout 255" : "no options");
        // 700 bytes: block 1 of 512 and a final block 2 of 188.
        UploadFixture f(700, lingering); // blocks 1 and 2
        // Announcing tsize makes the first reply an OACK, so the run with options can be told from
        // the one without.
        const auto first = longClientTimeout ? f.Start({{"timeout", "255"}, {"tsize", "700"}}) : f.Start();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->Opcode(), longClientTimeout ? opOACK : opACK);
        ASSERT_TRUE(SendFile(f.client, f.run->Port(), f.content, 512, 1).Acknowledged);
        const auto finalAck = Clock::now();
        // The end is reported with the final ACK, not after the lingering that follows it.
        const auto outcome = f.run->Wait(lingering);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, tsCompleted);
        // Completion is reported within half the lingering after the final ACK, not at its end.
        EXPECT_LT(outcome->At - finalAck, lingering / 2);
        f.client.SendTo(f.run->Port(), Data(2, f.Block(2))); // as if the final ACK was lost
        const auto ack = f.client.Receive(lingering);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Opcode(), opACK);
        EXPECT_EQ(ack->Block(), 2);
        // Polls for at most 300 rounds of 10 ms, scaled by SanitizerSlowdown, until the transfer
        // has left its lingering.
        for (int polls = 0; polls < 300 && !f.run->Transfer().Finished(); ++polls)
            std::this_thread::sleep_for(10ms * SanitizerSlowdown);
        EXPECT_TRUE(f.run->Transfer().Finished()) << "the lingering lasts about one time-out";
        // Measured from the final ACK, the lingering must not end much before one server time-out,
        // even when the client asked for 255 s.
        EXPECT_GE(Clock::now() - finalAck, lingering * 4 / 5) << "the lingering lasts about one time-out";
        EXPECT_TRUE(ReadFile(f.target) == f.content);
    });
}

TEST(UploadTransfer, ClientTimeoutNeverExtendsTheBudget) {
    // A client that asks for 255 s is not granted it: the OACK leaves the option out, and a silent
    // client is given up after the server's RetryCount + 1 waits of its own time-out, each followed
    // by the OACK again but the last.
    UploadFixture f(1000, ShortTimeout, 1);
    const auto first = f.Start({{"timeout", "255"}, {"tsize", "1000"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Options().count("timeout"), 0u);
    EXPECT_EQ(first->Options()["tsize"], "1000");
    const auto again = f.client.Receive(ShortTimeout + Slack);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Bytes, first->Bytes);
    const auto outcome = f.run->Wait(2s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsTimedOut);
    // Two waits of ShortTimeout (RetryCount 1), at most a fifth of one below and at most Slack
    // above.
    EXPECT_GE(outcome->At - f.run->Started(), 2 * ShortTimeout - ShortTimeout / 5);
    EXPECT_LE(outcome->At - f.run->Started(), 2 * ShortTimeout + Slack);
    // After giving up the transfer sends nothing: no ERROR and no third OACK.
    EXPECT_FALSE(f.client.Receive(Quiet));
    EXPECT_TRUE(f.Files().empty());
}

TEST(UploadTransfer, LaterBlockInLockStepIsNeitherProgressNorAnAnswer) {
    // Only block 3 can follow block 2 in lock-step. A later block is answered, once, with ACK 2; it
    // neither resets the retries nor keeps a transfer alive that its client abandoned.
    RunRowsAtOnce(std::vector<bool>{true, false}, [&](bool clientGoesOn) {
        SCOPED_TRACE(clientGoesOn ? "the client sends block 3" : "only stray blocks follow");
        // The client that goes on must see no retry; the other is given up after two time-outs.
        UploadFixture f(4 * 512 + 10, clientGoesOn ? 2000ms : ShortTimeout, 1); // blocks 1..5
        ExpectAckZero(f.Start());
        f.SendLockStep(1, 1);
        // Before block 2 and its ACK, from which the silence is counted.
        const auto strayFrom = Clock::now();
        f.SendLockStep(2, 2);
        const std::string stray(512, 'X');
        // Block 4 skips block 3. It is answered with the last ACK, 2, exactly once.
        f.client.SendTo(f.run->Port(), Data(4, stray));
        const auto reply = f.client.Receive(Slack);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Opcode(), opACK);
        EXPECT_EQ(reply->Block(), 2);
        // A second stray block while still at block 2 must draw no further reply.
        f.client.SendTo(f.run->Port(), Data(5, stray));
        if (clientGoesOn) {
            EXPECT_FALSE(f.client.Receive(Quiet)) << "one repeated ACK per position";
            f.SendLockStep(3, 5);
            const auto outcome = f.run->Wait();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->Stats.State, tsCompleted);
            // The stray blocks caused no retry: the one ACK 2 answered them and did not come from
            // a time-out.
            EXPECT_EQ(outcome->Stats.Retries, 0u);
            EXPECT_TRUE(ReadFile(f.target) == f.content) << "a stray block is never stored";
            return;
        }
        // Stray blocks keep coming, five per time-out: the transfer still times out after two
        // silent time-outs, having repeated ACK 2 after the first.
        std::vector<Datagram> replies;
        std::optional<Outcome> outcome;
        // Each round listens for at least ShortTimeout/5, so 25 rounds span at least five
        // time-outs, well past the two after which the transfer should give up.
        for (int round = 0; round < 25 && !outcome; ++round) {
            f.client.SendTo(f.run->Port(), Data(4, stray));
            while (auto datagram = f.client.Receive(ShortTimeout / 5))
                replies.push_back(*datagram);
            // A zero wait only checks whether an outcome exists.
            outcome = f.run->Wait(0ms);
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, tsTimedOut);
        // Both silent time-outs count as retries, despite the stray blocks that kept arriving.
        EXPECT_EQ(outcome->Stats.Retries, 2u);
        EXPECT_GE(outcome->At - strayFrom, 2 * ShortTimeout - ShortTimeout / 5);
        EXPECT_LE(outcome->At - strayFrom, 2 * ShortTimeout + Slack);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].Opcode(), opACK);
        EXPECT_EQ(replies[0].Block(), 2);
        EXPECT_TRUE(f.Files().empty());
    });
}

// A repeated block 3 in lock-step is answered once with ACK 3 and does not count as a retry.
TEST(UploadTransfer, RepeatedBlockInLockStepGetsOneAck) {
    UploadFixture f(3 * 512 + 10); // blocks 1..4
    ExpectAckZero(f.Start());
    f.SendLockStep(1, 3);
    f.client.SendTo(f.run->Port(), Data(3, f.Block(3)));
    std::vector<Datagram> replies;
    // Drains replies until Quiet passes without one.
    while (auto datagram = f.client.Receive(Quiet))
        replies.push_back(*datagram);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Opcode(), opACK);
    EXPECT_EQ(replies[0].Block(), 3);
    f.SendLockStep(4, 4);
    const auto outcome = f.run->Wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Stats.State, tsCompleted);
    EXPECT_EQ(outcome->Stats.Retries, 0u);
    EXPECT_TRUE(ReadFile(f.target) == f.content);
}

// A datagram from another port on the same address is rejected with ERROR 5, and the real client's
// transfer goes on as if it had never arrived. The test runs over IPv4 and IPv6 loopback.
TEST(UploadTransfer, StrangerIsToldUnknownTransferIdAndChangesNothing) {
    RunRowsAtOnce(std::vector<const char*>{"127.0.0.1", "::1"}, [&](const char* address) {
        SCOPED_TRACE(address);
        UploadFixture f(1300, 2s, 1, address);
        UdpClient stranger(address);
        ExpectAckZero(f.Start({}, address));
        f.SendLockStep(1, 1);
        // The stranger sends block 2 filled with 'X', the very block the client sends next, so a
        // stored stranger block would show in the file.
        stranger.SendTo(f.run->Port(), Data(2, std::string(512, 'X')), address);
        const auto rejection = stranger.Receive(1s);
        ASSERT_TRUE(rejection);
        EXPECT_EQ(rejection->Opcode(), opERROR);
        EXPECT_EQ(rejection->Block(), 5);
        EXPECT_EQ(rejection->ErrorText(), "Unknown transfer ID");
        EXPECT_FALSE(f.client.Receive(Quiet)) << "the stranger's block is not acknowledged to the client";
        ASSERT_TRUE(SendFile(f.client, f.run->Port(), f.content, 512, 1, 2).Acknowledged);
        EXPECT_TRUE(ReadFile(f.target) == f.content);
        const auto outcome = f.run->Wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Stats.State, tsCompleted);
        EXPECT_EQ(outcome->Stats.Retries, 0u);
    });
}

} // namespace

// A write that the file system refuses (here: the process's file-size limit, as a full disc would)
// ends the upload with ERROR 3, and nothing is left behind, also when the refusal comes only when the
// gathered blocks are written out at the end.
TEST(UploadTransfer, WriteFailureIsReportedAndLeavesNothing) {
    // The process's original limits, restored after each size.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of ending the
    // test process.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const std::size_t size : {std::size_t{100000}, std::size_t{600000}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        UploadFixture f(size);
        ASSERT_TRUE(f.Start());
        // Only the soft limit is lowered, and only after the request was accepted. The hard limit
        // stays as it was, so the saved soft limit can be set again.
        struct rlimit small = saved;
        small.rlim_cur = 50000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const SentFile sent = SendFile(f.client, f.run->Port(), f.content, 512, 1);
        const auto outcome = f.run->Wait();
        // Restored before any ASSERT, so a failed check does not leave the next size or later
        // tests under the small limit.
        setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(sent.Error);
        EXPECT_EQ(sent.Error->Block(), 3);
        EXPECT_EQ(outcome->Stats.State, tsFailed);
        EXPECT_TRUE(f.Files().empty());
    }
    // Puts back whatever SIGXFSZ handler was in place before the test.
    signal(SIGXFSZ, previous);
}
