// The protocol core of a transfer on its own: scripted events at chosen times against the actions
// they must produce, without sockets, files or real time.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/Packet.h"
#include "core/TransferCore.h"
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
    config.TimeoutSeconds = 1;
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
        upload->WriteFailed("No space left on device");
    } else if (verb == "commit") {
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
        {"the client's longer time-out never stretches the server's", Options(0, 0, false, 255), 100,
         {{0, "start", "OACK"}, {1000, "timer", "OACK"}, {1001, "ack 0", "DATA 1-1 (100)"},
          {1002, "cancel", "ERROR 0 Transfer cancelled; FINISH; CLOSE"}},
         tsCancelled},
        {"a file that shrinks fails with a read error", None, 2000,
         {{0, "start", "DATA 1-1 (512)"}, {1, "read failed", "ERROR 0 Stream read error; FINISH; CLOSE"}},
         tsFailed},
        {"a large window goes out in bursts spaced by a pause", Options(1428, 200), 1428 * 150,
         {{0, "start", "OACK"},
          {1, "ack 0", "DATA 1-91 (129948)"},
          {1, "timer", ""},
          {2, "timer", "DATA 92-151 (84252)"},
          {3, "ack 151", "FINISH; CLOSE"}},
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
        {"a window's withheld block is stored and written in order", Options(100, 4), 0,
         {{0, "start", "OACK"},
          {1, "data 1 100", "WRITE 100"},
          {2, "data 3 100", ""},
          {3, "data 4 100", ""},
          {4, "data 2 100", "WRITE 100; WRITE 100; WRITE 100; ACK 4"},
          {5, "data 5 10", "WRITE 10; COMMIT"},
          {6, "commit exists", "ERROR 6 File already exists; FINISH; CLOSE"}},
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

TEST(TransferCore, DownloadCountsExactBytesAndRetries) {
    TDownloadSession session(MakeConfig(None));
    session.Start(0, 700);
    session.Timer(1000 * 1000);
    EXPECT_EQ(session.Report().Retries, 1u);
    session.Datagram(1000 * 1000 + 5, Ack(1), true);
    session.Datagram(1000 * 1000 + 6, Ack(2), true);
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
