// The protocol core of a transfer on its own: scripted events at chosen times against the actions
// they must produce, without sockets, files or real time.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/protocol/Packet.h"
#include "core/protocol/TransferCore.h"
#include "support/TestSupport.h"

namespace tarnvale::test {
namespace {

// One line per action, short enough to read in a table.
std::string Describe(const std::vector<TAction>& actions) {
    std::ostringstream out;
    for (const TAction& action : actions) {
        if (out.tellp() > 0)
            out << "; ";
        switch (action.Kind) {
        case TActionKind::Send:
        case TActionKind::SendToSender: {
            if (action.Kind == TActionKind::SendToSender)
                out << "TO SENDER ";
            const std::uint16_t opcode = GetOpcode(action.Bytes);
            if (opcode == opACK)
                out << "ACK " << DecodeWord(action.Bytes, 2);
            else if (opcode == opOACK)
                out << "OACK";
            else if (opcode == opERROR)
                out << "ERROR " << DecodeWord(action.Bytes, 2);
            else
                out << "opcode " << opcode;
            break;
        }
        case TActionKind::SendError:
            out << "ERROR " << int{action.Code} << " " << action.Text;
            break;
        case TActionKind::SendBlocks:
            out << "DATA " << action.FirstBlock << "-" << action.FirstBlock + action.Count - 1 << " ("
                << action.Length << ")";
            break;
        case TActionKind::Write:
            out << "WRITE " << action.Bytes.size();
            break;
        case TActionKind::Commit:
            out << "COMMIT";
            break;
        case TActionKind::Finish:
            out << "FINISH";
            break;
        case TActionKind::Close:
            out << "CLOSE";
            break;
        }
    }
    return out.str();
}

struct Step {
    std::uint64_t AtMs;
    // "start", "ack N", "data N LENGTH", "error CODE", "stranger", "timer", "cancel", "read failed",
    // "write failed", "commit ok", "commit exists", "junk".
    std::string Event;
    std::string Expected;
};

struct Script {
    const char* Name;
    TTFTPOptions Requested;
    std::int64_t FileSize; // downloads
    std::vector<Step> Steps;
    TTransferState FinalState;
};

TSessionConfig MakeConfig(const TTFTPOptions& requested) {
    TSessionConfig config;
    config.Requested = requested;
    config.MaxWindowSize = 256;
    config.TimeoutUs = 1000000;
    config.RetryCount = 1;
    config.MaxFileSize = 1000;
    return config;
}

TTFTPOptions Options(std::uint16_t blockSize, std::uint16_t window, bool tsize = false, std::uint8_t timeout = 0) {
    TTFTPOptions options;
    if (blockSize != 0) {
        options.HasBlockSize = true;
        options.BlockSize = blockSize;
    }
    if (window != 0) {
        options.HasWindowSize = true;
        options.WindowSize = window;
    }
    if (tsize) {
        options.HasTransferSize = true;
        options.TransferSize = 0;
    }
    if (timeout != 0) {
        options.HasTimeout = true;
        options.Timeout = timeout;
    }
    return options;
}

// Feeds one event of the script's language to the session.
void Feed(TSessionBase& session, TDownloadSession* download, TUploadSession* upload, const Script& script,
          const Step& step) {
    const std::uint64_t now = step.AtMs * 1000;
    std::istringstream words(step.Event);
    std::string verb;
    words >> verb;
    if (verb == "start") {
        if (download != nullptr)
            download->Start(now, script.FileSize);
        else
            upload->Start(now);
    } else if (verb == "ack") {
        unsigned block = 0;
        words >> block;
        session.Datagram(now, Ack(static_cast<std::uint16_t>(block)), true);
    } else if (verb == "data") {
        unsigned block = 0;
        std::size_t length = 0;
        words >> block >> length;
        session.Datagram(now, Data(static_cast<std::uint16_t>(block), std::string(length, 'x')), true);
    } else if (verb == "error") {
        unsigned code = 0;
        words >> code;
        session.Datagram(now, Error(static_cast<std::uint16_t>(code), "client says no"), true);
    } else if (verb == "stranger") {
        session.Datagram(now, Ack(1), false);
    } else if (verb == "junk") {
        session.Datagram(now, "\x00\x09zz", true);
    } else if (verb == "timer") {
        session.Timer(now);
    } else if (verb == "cancel") {
        session.Cancel();
    } else if (verb == "read") {
        download->ReadFailed("Stream read error");
    } else if (verb == "write") {
        ASSERT_NE(upload, nullptr) << "only an upload writes";
        upload->WriteFailed("No space left on device");
    } else if (verb == "commit") {
        ASSERT_NE(upload, nullptr) << "only an upload commits";
        std::string how;
        words >> how;
        upload->CommitDone(now, how == "ok" ? TUploadSession::TCommitResult::Committed
                                            : TUploadSession::TCommitResult::TargetExists,
                           "");
    } else {
        FAIL() << "unknown event " << step.Event;
    }
}

void RunScripts(const std::vector<Script>& scripts, bool isDownload) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.Name);
        TDownloadSession download(MakeConfig(script.Requested));
        TUploadSession upload(MakeConfig(script.Requested));
        TSessionBase& session = isDownload ? static_cast<TSessionBase&>(download) : upload;
        for (const Step& step : script.Steps) {
            SCOPED_TRACE(step.Event + " at " + std::to_string(step.AtMs) + " ms");
            Feed(session, isDownload ? &download : nullptr, isDownload ? nullptr : &upload, script, step);
            EXPECT_EQ(Describe(session.Actions()), step.Expected);
        }
        EXPECT_EQ(session.Report().State, script.FinalState);
        EXPECT_TRUE(session.Closed());
    }
}

const TTFTPOptions None{};

TEST(TransferCore, DownloadScripts) {
    const std::vector<Script> scripts = {
        {"lock-step, short last block", None, 1000,
         {{0, "start", "DATA 1-1 (512)"}, {1, "ack 1", "DATA 2-2 (488)"}, {2, "ack 2", "FINISH; CLOSE"}},
         tsCompleted},
        {"whole number of blocks ends with an empty one", None, 1024,
         {{0, "start", "DATA 1-1 (512)"},
          {1, "ack 1", "DATA 2-2 (512)"},
          {2, "ack 2", "DATA 3-3 (0)"},
          {3, "ack 3", "FINISH; CLOSE"}},
         tsCompleted},
        {"an ACK inside the window moves it just past; older and unsent ones change nothing",
         Options(512, 4), 5000,
         {{0, "start", "OACK"},
          {1, "ack 0", "DATA 1-4 (2048)"},
          {2, "ack 2", "DATA 3-6 (2048)"},
          {3, "ack 1", ""},
          {4, "ack 7", ""},
          {5, "junk", ""},
          {6, "ack 6", "DATA 7-10 (1928)"},
          {7, "ack 10", "FINISH; CLOSE"}},
         tsCompleted},
        {"silence re-sends once, then times out", None, 100,
         {{0, "start", "DATA 1-1 (100)"},
          {999, "timer", ""},
          {1000, "timer", "DATA 1-1 (100)"},
          {2000, "timer", "FINISH; CLOSE"}},
         tsTimedOut},
        {"an unanswered OACK is sent after every wait, then the negotiation fails", Options(0, 0, true), 100,
         {{0, "start", "OACK"},
          {1000, "timer", "OACK"},
          {2000, "timer", "OACK; ERROR 0 Option negotiation timeout; FINISH; CLOSE"}},
         tsFailed},
        {"an ERROR after the OACK ends the transfer routinely", Options(0, 0, true), 100,
         {{0, "start", "OACK"}, {5, "error 8", "FINISH; CLOSE"}},
         tsCancelled},
        {"an ERROR during data fails it", None, 2000,
         {{0, "start", "DATA 1-1 (512)"}, {5, "error 3", "FINISH; CLOSE"}},
         tsFailed},
        {"a stranger is told and changes no deadline", None, 100,
         {{0, "start", "DATA 1-1 (100)"},
          {500, "stranger", "TO SENDER ERROR 5"},
          {1000, "timer", "DATA 1-1 (100)"},
          {2000, "timer", "FINISH; CLOSE"}},
         tsTimedOut},
        {"a time-out longer than the server's is not acknowledged: plain TFTP at the server's pace",
         Options(0, 0, false, 255), 100,
         {{0, "start", "DATA 1-1 (100)"}, {1000, "timer", "DATA 1-1 (100)"}, {2000, "timer", "FINISH; CLOSE"}},
         tsTimedOut},
        {"a file that shrinks fails with a read error", None, 2000,
         {{0, "start", "DATA 1-1 (512)"}, {1, "read failed", "ERROR 0 Stream read error; FINISH; CLOSE"}},
         tsFailed},
        // Until the client answers, a window holds at most 64 KiB and ends with its last block twice,
        // which the client answers at once.
        {"a window holds what a client's default receive queue takes, and goes out at once",
         Options(1428, 200), 1428 * 150,
         {{0, "start", "OACK"},
          {1, "ack 0", "DATA 1-45 (64260); DATA 45-45 (1428)"},
          {2, "ack 45", "DATA 46-136 (129948)"},
          {3, "ack 136", "DATA 137-151 (19992)"},
          {4, "ack 151", "FINISH; CLOSE"}},
         tsCompleted},
        {"the client's first answer earns it the window it asked for", Options(16384, 8), 16384 * 6,
         {{0, "start", "OACK"},
          {1, "ack 0", "DATA 1-3 (49152); DATA 3-3 (16384)"},
          {2, "ack 3", "DATA 4-7 (49152)"},
          {3, "ack 7", "FINISH; CLOSE"}},
         tsCompleted},
    };
    RunScripts(scripts, true);
}

TEST(TransferCore, UploadScripts) {
    const std::vector<Script> scripts = {
        {"lock-step: written in order, acknowledged after the commit, final block answered while dallying",
         None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 1 512", "WRITE 512; ACK 1"},
          {2, "data 2 100", "WRITE 100; COMMIT"},
          {3, "commit ok", "ACK 2; FINISH"},
          {4, "data 2 100", "ACK 2"},
          {5, "stranger", "TO SENDER ERROR 5"},
          {1002, "timer", ""},
          {1003, "timer", "CLOSE"}},
         tsCompleted},
        {"a repeated block gets one ACK per position", None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 1 512", "WRITE 512; ACK 1"},
          {2, "data 1 512", "ACK 1"},
          {3, "data 1 512", ""},
          {4, "cancel", "ERROR 0 Transfer cancelled; FINISH; CLOSE"}},
         tsCancelled},
        {"a later block in lock-step is neither progress nor an answer", None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 3 512", "ACK 0"},
          {2, "data 3 512", ""},
          {1000, "timer", "ACK 0"},
          {2000, "timer", "FINISH; CLOSE"}},
         tsTimedOut},
        {"a window's withheld block is stored and written in order; the gap is acknowledged at once, once",
         Options(100, 4), 0,
         {{0, "start", "OACK"},
          {1, "data 1 100", "WRITE 100"},
          {2, "data 3 100", "ACK 1"},
          {3, "data 4 100", ""},
          // The client re-sends its window from block 2 (2..5); the window ends at 5.
          {4, "data 2 100", "WRITE 100; WRITE 100; WRITE 100"},
          {5, "data 3 100", ""},
          {6, "data 5 10", "WRITE 10; COMMIT"},
          {7, "commit exists", "ERROR 6 File already exists; FINISH; CLOSE"}},
         tsFailed},
        {"the size limit is enforced on what arrives", None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 1 512", "WRITE 512; ACK 1"},
          {2, "data 2 512", "ERROR 3 File size limit exceeded; FINISH; CLOSE"}},
         tsFailed},
        {"a failed write ends it with the system's text", None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 1 512", "WRITE 512; ACK 1"},
          {2, "write failed", "ERROR 3 No space left on device; FINISH; CLOSE"}},
         tsFailed},
        {"an ERROR after the OACK and before data is routine", Options(0, 0, true), 0,
         {{0, "start", "OACK"}, {1000, "timer", "OACK"}, {1001, "error 0", "FINISH; CLOSE"}},
         tsCancelled},
        {"an ERROR without options fails it", None, 0,
         {{0, "start", "ACK 0"}, {1, "error 0", "FINISH; CLOSE"}},
         tsFailed},
        {"a cancel while dallying only closes", None, 0,
         {{0, "start", "ACK 0"},
          {1, "data 1 0", "WRITE 0; COMMIT"},
          {2, "commit ok", "ACK 1; FINISH"},
          {3, "cancel", "CLOSE"}},
         tsCompleted},
    };
    RunScripts(scripts, false);
}

// The retransmission timer of a download: each step's actions and the deadline it leaves (in ms
// after the start), with the server's time-out of 3 s and RetryCount 5, so that the transfer
// re-sends at most five times and gives up after 18 s of silence.
struct TimerStep {
    std::uint64_t AtMs;
    std::string Event;
    std::string Expected;
    std::uint64_t DeadlineMs;
};

struct TimerScript {
    const char* Name;
    TTFTPOptions Requested;
    std::vector<TimerStep> Steps;
};

TEST(TransferCore, RetransmissionTimer) {
    const std::vector<TimerScript> scripts = {
        {"before the first sample the interval is the time-out; the first sets it to three round trips",
         None,
         {{0, "start", "DATA 1-1 (512)", 3000},
          {40, "ack 1", "DATA 2-2 (512)", 40 + 120},
          // 40 ms again: the deviation shrinks to 15 ms, the interval to 40 + 4 x 15.
          {80, "ack 2", "DATA 3-3 (512)", 80 + 100}}},
        {"the round trip of the option acknowledgement is no sample", Options(512, 0, true),
         {{0, "start", "OACK", 3000}, {5, "ack 0", "DATA 1-1 (512)", 5 + 3000}}},
        {"the floor: a round trip of 1 ms still waits 50 ms", None,
         {{0, "start", "DATA 1-1 (512)", 3000},
          {1, "ack 1", "DATA 2-2 (512)", 1 + 50},
          {2, "ack 2", "DATA 3-3 (512)", 2 + 50}}},
        {"the ceiling: a round trip of 2 s waits no longer than the time-out", None,
         {{0, "start", "DATA 1-1 (512)", 3000}, {2000, "ack 1", "DATA 2-2 (512)", 2000 + 3000}}},
        {"each time-out in a row doubles the interval; after the fifth re-send the rest of 18 s is quiet",
         None,
         {{0, "start", "DATA 1-1 (512)", 3000},
          {40, "ack 1", "DATA 2-2 (512)", 160},
          {160, "timer", "DATA 2-2 (512)", 160 + 240},
          {400, "timer", "DATA 2-2 (512)", 400 + 480},
          {880, "timer", "DATA 2-2 (512)", 880 + 960},
          {1840, "timer", "DATA 2-2 (512)", 1840 + 1920},
          {3760, "timer", "DATA 2-2 (512)", 40 + 18000},
          {18039, "timer", "", 40 + 18000},
          {18040, "timer", "FINISH; CLOSE", 0}}},
        {"the doubling stops at the time-out", None,
         {{0, "start", "DATA 1-1 (512)", 3000},
          {400, "ack 1", "DATA 2-2 (512)", 400 + 1200},
          {1600, "timer", "DATA 2-2 (512)", 1600 + 2400},
          {4000, "timer", "DATA 2-2 (512)", 4000 + 3000}}},
        {"Karn's rule: the answer to a re-sent block is no sample, and the doubled interval stays until one",
         None,
         {{0, "start", "DATA 1-1 (512)", 3000},
          {40, "ack 1", "DATA 2-2 (512)", 160},
          {160, "timer", "DATA 2-2 (512)", 160 + 240},
          // 10 ms after the re-send, 130 ms after the first copy: neither is taken.
          {170, "ack 2", "DATA 3-3 (512)", 170 + 240},
          {210, "ack 3", "DATA 4-4 (512)", 210 + 100}}},
        {"the client's time-out is the interval, fixed; the silence is six of them", Options(0, 0, false, 2),
         {{0, "start", "OACK", 2000},
          {5, "ack 0", "DATA 1-1 (512)", 5 + 2000},
          {10, "ack 1", "DATA 2-2 (512)", 10 + 2000},
          {2010, "timer", "DATA 2-2 (512)", 4010},
          {4010, "timer", "DATA 2-2 (512)", 6010},
          {6010, "timer", "DATA 2-2 (512)", 8010},
          {8010, "timer", "DATA 2-2 (512)", 10010},
          {10010, "timer", "DATA 2-2 (512)", 12010},
          {12010, "timer", "FINISH; CLOSE", 0}}},
        {"a client's time-out holds for a window's tail too: nothing is probed before it",
         Options(512, 4, false, 2),
         {{0, "start", "OACK", 2000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 2000},
          {45, "ack 4", "DATA 5-8 (2048)", 45 + 2000},
          {2045, "timer", "DATA 5-8 (2048)", 2045 + 2000}}},
        {"a client's time-out above the server's is not taken: the round trip sets the interval",
         Options(0, 0, false, 200),
         {{0, "start", "DATA 1-1 (512)", 3000}, {5, "ack 1", "DATA 2-2 (512)", 5 + 50}}},
        // Probe delay: twice the round trip and four deviations (160 ms), the window's re-send one
        // interval after it; an answer after a probe or a time-out stretches the next probe.
        {"a window is timed from its last block; a time-out re-sends from the first unacknowledged block",
         Options(512, 4),
         {{0, "start", "OACK", 3000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 3000},
          {45, "ack 4", "DATA 5-8 (2048)", 45 + 160},
          {50, "ack 6", "DATA 7-10 (2048)", 50 + 160},
          {210, "timer", "DATA 10-10 (512)", 50 + 160 + 120},
          {330, "timer", "DATA 7-10 (2048)", 330 + 160},
          {335, "ack 6", "", 330 + 160},
          {340, "ack 8", "DATA 9-12 (2048)", 340 + 2 * 160}}},
        // A client that answers repeated blocks once per position holds the whole window, and its
        // ACK and then its answer to the re-sent window were lost: the blocks after the window, the
        // last of them twice, move it on and draw its answer; sent first, they leave nothing in the
        // window for a client that answers its first old block to answer a second time.
        {"a re-send after an unanswered one starts with the blocks after the window", Options(512, 4),
         {{0, "start", "OACK", 3000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 3000},
          {45, "ack 4", "DATA 5-8 (2048)", 45 + 160},
          {205, "timer", "DATA 8-8 (512)", 45 + 160 + 120},
          {325, "timer", "DATA 5-8 (2048)", 325 + 160},
          {485, "timer", "DATA 8-8 (512)", 325 + 160 + 240},
          {725, "timer", "DATA 9-9 (512); DATA 9-9 (512); DATA 5-8 (2048)", 725 + 160},
          {885, "timer", "DATA 8-8 (512)", 725 + 160 + 480},
          {1365, "timer", "DATA 9-10 (1024); DATA 10-10 (512); DATA 5-8 (2048)", 1365 + 160},
          {1366, "ack 10", "DATA 11-14 (2048)", 1366 + 2 * 160}}},
        // The ACK before the window once more: a copy when it comes with the first, a report that the
        // window's first block is lost when it comes a round trip after the window went out. That
        // report draws the window again at once, once per window; a repeated ACK 0 draws nothing.
        {"a repeat of the ACK before the window a round trip later sends the window again, once",
         Options(512, 4),
         {{0, "start", "OACK", 3000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 3000},
          {44, "ack 0", "", 5 + 3000},
          {45, "ack 4", "DATA 5-8 (2048)", 45 + 160},
          {46, "ack 4", "", 45 + 160},
          {85, "ack 4", "DATA 5-8 (2048)", 85 + 160},
          {125, "ack 4", "", 85 + 160},
          {130, "ack 8", "DATA 9-12 (2048)", 130 + 160}}},
        // After a window whose tail was probed, the client answers the copy it already holds with the
        // same ACK, as late as it reads it: no report, so nothing goes out twice in a row.
        {"a repeat of the ACK after a probed window is the answer to the copy: nothing", Options(512, 4),
         {{0, "start", "OACK", 3000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 3000},
          {45, "ack 4", "DATA 5-8 (2048)", 45 + 160},
          {205, "timer", "DATA 8-8 (512)", 45 + 160 + 120},
          {206, "ack 8", "DATA 9-12 (2048)", 206 + 2 * 160},
          {250, "ack 8", "", 206 + 2 * 160}}},
        {"a client that answered nothing yet is sent nothing beyond its window", Options(512, 4),
         {{0, "start", "OACK", 3000},
          {5, "ack 0", "DATA 1-4 (2048)", 5 + 3000},
          {3005, "timer", "DATA 1-4 (2048)", 3005 + 3000},
          {6005, "timer", "DATA 1-4 (2048)", 6005 + 3000}}},
    };
    for (const TimerScript& script : scripts) {
        SCOPED_TRACE(script.Name);
        TSessionConfig config = MakeConfig(script.Requested);
        config.TimeoutUs = 3000000;
        config.RetryCount = 5;
        TDownloadSession session(config);
        const Script context{script.Name, script.Requested, 512 * 100, {}, tsCompleted};
        for (const TimerStep& step : script.Steps) {
            SCOPED_TRACE(step.Event + " at " + std::to_string(step.AtMs) + " ms");
            Feed(session, &session, nullptr, context, Step{step.AtMs, step.Event, step.Expected});
            EXPECT_EQ(Describe(session.Actions()), step.Expected);
            EXPECT_EQ(session.DeadlineUs(), step.DeadlineMs * 1000);
        }
    }
}

TEST(TransferCore, NothingIsResentOnACleanPathWhoseDelayVaries) {
    // Round trips drawn between 10 and 30 ms (20 ms +-50 %), lock-step and windowed: every ACK
    // comes before the deadline it answers.
    for (const std::uint16_t window : {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{64}}) {
        SCOPED_TRACE("window " + std::to_string(window));
        TSessionConfig config = MakeConfig(Options(1428, window));
        config.TimeoutUs = 3000000;
        TDownloadSession session(config);
        std::mt19937 random(20);
        std::uniform_int_distribution<std::uint64_t> roundTripUs(10000, 30000);
        std::uint64_t now = 0;
        session.Start(now, 1428 * 5000);
        now += roundTripUs(random);
        session.Datagram(now, Ack(0), true);
        while (!session.Ended()) {
            // The first window, kept short until the client answers, ends with its last block twice.
            const std::size_t expected = session.Report().CurrentBlock <= 45 && window == 64 ? 2u : 1u;
            ASSERT_EQ(session.Actions().size(), expected);
            const TAction sent = session.Actions().front();
            ASSERT_EQ(sent.Kind, TActionKind::SendBlocks);
            now += roundTripUs(random);
            ASSERT_LT(now, session.DeadlineUs()) << "block " << sent.FirstBlock;
            session.Datagram(now, Ack(static_cast<std::uint16_t>(sent.FirstBlock + sent.Count - 1)), true);
        }
        EXPECT_EQ(session.Report().State, tsCompleted);
        EXPECT_EQ(session.Report().Retries, 0u);
        EXPECT_EQ(session.Report().BlocksResent, window == 64 ? 1u : 0u);
        EXPECT_GE(session.RetransmitIntervalUs(), 30000u);
    }
}

TEST(TransferCore, ATimeOutLongerThanTheServersIsLeftOutOfTheAcknowledgement) {
    struct Case {
        std::uint8_t Requested;
        std::uint8_t Server;
        bool Acknowledged;
        std::uint8_t InForce;
    };
    for (const Case& c : {Case{1, 3, true, 1}, Case{3, 3, true, 3}, Case{4, 3, false, 3}, Case{255, 1, false, 1}}) {
        SCOPED_TRACE(std::to_string(c.Requested) + " against " + std::to_string(c.Server));
        TSessionConfig config = MakeConfig(Options(1428, 0, false, c.Requested));
        config.TimeoutUs = std::uint64_t{c.Server} * 1000000;
        const TTFTPOptions negotiated = NegotiatedOptions(config);
        EXPECT_EQ(negotiated.HasTimeout, c.Acknowledged);
        EXPECT_EQ(negotiated.Timeout, c.InForce);
        // The acknowledgement says exactly what is in force, for either direction.
        TDownloadSession download(config);
        download.Start(0, 5000);
        TUploadSession upload(config);
        upload.Start(0);
        for (const TSessionBase* session : {static_cast<const TSessionBase*>(&download),
                                            static_cast<const TSessionBase*>(&upload)}) {
            ASSERT_EQ(session->Actions().size(), 1u);
            const std::string_view oack = session->Actions().front().Bytes;
            ASSERT_EQ(GetOpcode(oack), opOACK);
            EXPECT_EQ(oack.find(std::string_view("timeout\0", 8)) != std::string_view::npos, c.Acknowledged);
        }
        download.Datagram(1000, Ack(0), true);
        EXPECT_EQ(download.DeadlineUs(), 1000 + std::uint64_t{c.InForce} * 1000000);
    }
}

// A download's window is held to what a client's receive queue of the system's default size (212,992
// bytes) takes whole, as the kernel charges its datagrams: an allocation rounded up to a power of two
// below 16 KiB, pages above, and never more than 128 KiB of datagrams, which a window cut into
// fragments by a smaller link MTU still fits in. The acknowledgement names the window that fits.
TEST(TransferCore, ADownloadWindowFitsTheClientsDefaultReceiveQueue) {
    struct Case {
        std::uint16_t BlockSize;
        std::uint16_t Fits;
    };
    const std::vector<Case> cases = {
        {512, 92},    // 2,304 bytes each as charged: 92 of them in the queue
        {1428, 91},   // 128 KiB of datagrams
        {1468, 89},   // what boot firmware asks for
        {2048, 48},   // the datagram with its headers no longer fits a 2 KiB allocation
        {8192, 12},   // 16,640 bytes each as charged, where 128 KiB would allow 15
        {16384, 7},   // pages from here on
        {32768, 3},
        {65464, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blksize " + std::to_string(c.BlockSize));
        EXPECT_EQ(WindowThatFitsClientQueue(c.BlockSize), c.Fits);
        TSessionConfig config = MakeConfig(Options(c.BlockSize, 1000));
        config.MaxWindowSize = 1000;
        TDownloadSession download(config);
        EXPECT_EQ(download.Negotiated().WindowSize, c.Fits);
        download.Start(0, 100000);
        ASSERT_EQ(download.Actions().size(), 1u);
        const std::string_view oack = download.Actions().front().Bytes;
        const std::string windowOption = std::string("windowsize\0", 11) + std::to_string(c.Fits) + '\0';
        EXPECT_NE(oack.find(windowOption), std::string_view::npos);
        // A smaller window asked for is granted as asked, and an upload's window is not the client's
        // queue's concern (the server sizes its own).
        config.Requested.WindowSize = 1;
        EXPECT_EQ(TDownloadSession(config).Negotiated().WindowSize, 1);
        config.Requested.WindowSize = 1000;
        EXPECT_EQ(TUploadSession(config).Negotiated().WindowSize, 1000);
    }
}

// A forged request and ACK 0 from a victim's address: until the client acknowledges DATA, a windowed
// transfer sends the victim no more than a lock-step transfer of the largest blocks would.
TEST(TransferCore, AnUnansweredTransferSendsNoMoreThanLockStep) {
    auto bytesSentUnanswered = [](std::uint16_t blockSize, std::uint16_t window) {
        TSessionConfig config = MakeConfig(Options(blockSize, window));
        config.TimeoutUs = 3000000;
        config.RetryCount = 5;
        TDownloadSession session(config);
        std::uint64_t now = 0;
        session.Start(now, std::int64_t{blockSize} * 1000);
        session.Datagram(now, Ack(0), true);
        std::uint64_t bytes = 0;
        for (int turn = 0; turn < 100 && !session.Ended(); ++turn) {
            for (const TAction& action : session.Actions())
                if (action.Kind == TActionKind::SendBlocks)
                    bytes += action.Length;
            now = std::max(now, session.DeadlineUs());
            session.Timer(now);
        }
        EXPECT_EQ(session.Report().State, tsTimedOut);
        return bytes;
    };
    const std::uint64_t lockStep = bytesSentUnanswered(65464, 0);
    EXPECT_EQ(lockStep, 6u * 65464);
    for (const std::uint16_t blockSize : {std::uint16_t{1428}, std::uint16_t{16384}, std::uint16_t{65464}})
        for (const std::uint16_t window : {std::uint16_t{2}, std::uint16_t{8}, std::uint16_t{64}}) {
            SCOPED_TRACE("blksize " + std::to_string(blockSize) + ", window " + std::to_string(window));
            EXPECT_LE(bytesSentUnanswered(blockSize, window), lockStep);
        }
}

TEST(TransferCore, DownloadCountsExactBytesAndRetries) {
    TDownloadSession session(MakeConfig(None));
    session.Start(0, 700);
    session.Timer(1000 * 1000);
    EXPECT_EQ(session.Report().Retries, 1u);
    EXPECT_EQ(session.Report().BlocksResent, 1u);
    session.Datagram(1000 * 1000 + 5, Ack(1), true);
    session.Datagram(1000 * 1000 + 6, Ack(2), true);
    // Block 2 went out once: only block 1 was sent again.
    EXPECT_EQ(session.Report().BlocksResent, 1u);
    EXPECT_EQ(session.Report().BytesTransferred, 700);
    EXPECT_EQ(session.Report().CurrentBlock, 2u);
    EXPECT_EQ(session.Report().State, tsCompleted);
}

TEST(TransferCore, DownloadTooLargeForThirtyTwoBitBlocksIsRefused) {
    TDownloadSession session(MakeConfig(Options(8, 0)));
    session.Start(0, std::int64_t{8} * UINT32_MAX + 8);
    session.Datagram(1, Ack(0), true);
    EXPECT_EQ(Describe(session.Actions()), "ERROR 0 File too large; FINISH; CLOSE");
}

} // namespace
} // namespace tarnvale::test
