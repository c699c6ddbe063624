// Drives the protocol core of a transfer with random sequences of events (datagrams from the peer
// and from strangers, timers, cancels, failed reads, writes and commits) and checks what must hold
// whatever the peer does: no block is acknowledged before it was received, nothing is sent past the
// window or the file, the bytes written are exactly the client's file in order, every transfer
// ends with exactly one outcome and then stays silent, and no transfer gives up before, or waits
// beyond, RetryCount + 1 time-outs of silence, however early it re-sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/protocol/Packet.h"
#include "core/protocol/TransferCore.h"
#include "fuzz/FuzzCheck.h"

using namespace tarnvale;

namespace {

class TInput {
public:
    TInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string BuildAck(std::uint16_t block) {
    std::string packet;
    BuildAckPacket(packet, block);
    return packet;
}

struct TChecker {
    bool finished = false;
    bool closed = false;
    std::uint64_t lastProgressUs = 0;

    // The time-out in force: the client's, never longer than the server's.
    static std::uint64_t TimeoutUs(const TSessionBase& session, const TSessionConfig& config) {
        return std::min(std::uint64_t{session.Negotiated().Timeout} * 1000000, config.TimeoutUs);
    }

    // A transfer waits at most RetryCount + 1 time-outs for an answer, and one that timed out
    // heard nothing for all of them.
    void CheckTiming(const TSessionBase& session, const TSessionConfig& config, std::uint64_t nowUs) {
        const std::uint64_t silenceUs = (std::uint64_t{config.RetryCount} + 1) * TimeoutUs(session, config);
        if (!session.Closed())
            FUZZ_CHECK(session.DeadlineUs() <= nowUs + silenceUs);
        if (session.Ended() && session.Report().State == tsTimedOut)
            FUZZ_CHECK(nowUs - lastProgressUs >= silenceUs);
    }

    // What every event's actions must respect, whichever the direction.
    void CheckEnd(const TSessionBase& session) {
        for (const TAction& action : session.Actions()) {
            FUZZ_CHECK(!closed); // nothing after the end of the endpoint
            if (action.Kind == TActionKind::Finish) {
                FUZZ_CHECK(!finished);
                finished = true;
            }
            if (action.Kind == TActionKind::Close) {
                FUZZ_CHECK(finished);
                closed = true;
            }
        }
        FUZZ_CHECK(finished == session.Ended());
        FUZZ_CHECK(closed == session.Closed());
        if (finished) {
            const TTransferState state = session.Report().State;
            FUZZ_CHECK(state == tsCompleted || state == tsFailed || state == tsTimedOut || state == tsCancelled);
        }
        if (!closed)
            FUZZ_CHECK(session.DeadlineUs() != 0); // a transfer that is not over always has a deadline
    }
};

// Every step of the loops below gives the session exactly one event, so that its actions are
// looked at once.
void FuzzDownload(TInput& input, const TSessionConfig& config) {
    TDownloadSession session(config);
    TChecker checker;
    const std::int64_t fileSize = input.Word() * (input.Byte() % 4 + 1);
    // Looks at the actions of the event just given, once.
    auto check = [&] {
        checker.CheckEnd(session);
        const std::uint32_t blockSize = session.Negotiated().BlockSize;
        const std::uint32_t window = session.Negotiated().WindowSize;
        const std::uint32_t finalBlock = static_cast<std::uint32_t>(fileSize / blockSize + 1);
        for (const TAction& action : session.Actions()) {
            if (action.Kind != TActionKind::SendBlocks)
                continue;
            const std::uint32_t last = action.FirstBlock + action.Count - 1;
            FUZZ_CHECK(action.Count >= 1);
            FUZZ_CHECK(action.FirstBlock >= session.WindowBase() || session.Ended());
            // Beyond the window only the probes of re-sends that went unanswered: one block more for
            // each, so never more than the retries allow.
            FUZZ_CHECK(last < session.WindowBase() + window + config.RetryCount);
            FUZZ_CHECK(last <= finalBlock);
            FUZZ_CHECK(action.Offset == std::int64_t{blockSize} * (action.FirstBlock - 1));
            const std::int64_t expected =
                std::min<std::int64_t>(std::int64_t{action.Count} * blockSize, fileSize - action.Offset);
            FUZZ_CHECK(static_cast<std::int64_t>(action.Length) == expected);
        }
    };
    std::uint64_t now = 0;
    session.Start(now, fileSize);
    check();
    // Progress: the window moves, or the data begins after the option acknowledgement.
    std::uint32_t base = session.WindowBase();
    bool dataBegun = session.HighestSent() != 0;
    auto checkTiming = [&] {
        const bool begun = session.HighestSent() != 0;
        if (session.WindowBase() != base || begun != dataBegun)
            checker.lastProgressUs = now;
        base = session.WindowBase();
        dataBegun = begun;
        checker.CheckTiming(session, config, now);
    };
    for (int events = 0; events < 2000 && !session.Closed(); ++events) {
        const std::uint32_t window = session.Negotiated().WindowSize;
        if (input.Empty())
            break;
        const std::uint8_t what = input.Byte();
        now += input.Byte() * 997u;
        switch (what % 8) {
        case 0:
        case 1:
        case 2: { // the peer acknowledges a block near the window
            const std::uint32_t block = session.WindowBase() - 1 + input.Byte() % (window + 3);
            session.Datagram(now, BuildAck(static_cast<std::uint16_t>(block)), true);
            break;
        }
        case 3:
        case 4: // the deadline passes
            now = std::max(now, session.DeadlineUs());
            session.Timer(now);
            break;
        case 5:
            session.Datagram(now, BuildAck(input.Word()), input.Byte() % 2 == 0);
            break;
        case 6:
            if (input.Byte() % 8 == 0)
                session.Cancel();
            else if (input.Byte() % 8 == 0)
                session.ReadFailed("Stream read error");
            else
                session.Datagram(now, BuildAck(1), false);
            break;
        case 7: {
            std::string packet;
            BuildErrorPacket(packet, input.Byte() % 9, "client error");
            session.Datagram(now, packet, input.Byte() % 4 == 0);
            break;
        }
        }
        check();
        checkTiming();
    }
    if (session.Report().State == tsCompleted)
        FUZZ_CHECK(session.Report().BytesTransferred == fileSize);
}

void FuzzUpload(TInput& input, const TSessionConfig& config) {
    TUploadSession session(config);
    TChecker checker;
    // The client's file: block n holds the byte n & 0xFF, the final block is short.
    const std::uint32_t finalBlock = input.Byte() % 100 + 1;
    const std::size_t finalLength = input.Byte();
    std::uint64_t now = 0;
    session.Start(now);
    const std::uint32_t blockSize = session.Negotiated().BlockSize;
    auto lengthOf = [&](std::uint32_t block) {
        return block == finalBlock ? std::min<std::size_t>(finalLength, blockSize - 1) : blockSize;
    };
    std::uint32_t writtenBlocks = 0;
    std::int64_t writtenBytes = 0;
    bool committed = false;
    // Looks at the actions of the event just given, once, and answers a commit.
    auto check = [&](auto& self) -> void {
        checker.CheckEnd(session);
        bool commitAsked = false;
        for (const TAction& action : session.Actions()) {
            if (action.Kind == TActionKind::Write) {
                // Exactly the next block of the client's file.
                FUZZ_CHECK(action.Bytes.size() == lengthOf(writtenBlocks + 1));
                for (const char byte : action.Bytes)
                    FUZZ_CHECK(static_cast<std::uint8_t>(byte) == ((writtenBlocks + 1) & 0xFF));
                ++writtenBlocks;
                writtenBytes += static_cast<std::int64_t>(action.Bytes.size());
                FUZZ_CHECK(writtenBlocks <= finalBlock);
            }
            if (action.Kind == TActionKind::Send && GetOpcode(action.Bytes) == opACK) {
                // Never an acknowledgement of a block not written.
                FUZZ_CHECK(DecodeWord(action.Bytes, 2) <= writtenBlocks);
                FUZZ_CHECK(session.LastAcknowledged() <= writtenBlocks);
            }
            if (action.Kind == TActionKind::Commit) {
                FUZZ_CHECK(writtenBlocks == finalBlock);
                commitAsked = true;
            }
        }
        if (commitAsked) {
            const std::uint8_t result = input.Byte() % 4;
            committed = result == 0;
            session.CommitDone(now, static_cast<TUploadSession::TCommitResult>(result), "commit failed");
            self(self);
        }
    };
    check(check);
    std::uint32_t lastWritten = 0;
    auto checkTiming = [&] {
        if (session.LastWritten() != lastWritten)
            checker.lastProgressUs = now;
        lastWritten = session.LastWritten();
        checker.CheckTiming(session, config, now);
    };
    // The datagram just given: the session's Write actions point into it until the next event.
    std::string packet;
    for (int events = 0; events < 2000 && !session.Closed(); ++events) {
        if (input.Empty())
            break;
        const std::uint8_t what = input.Byte();
        now += input.Byte() * 997u;
        switch (what % 8) {
        case 0:
        case 1:
        case 2:
        case 3: { // the peer sends a block near the one expected
            const std::uint32_t block = session.LastWritten() + input.Byte() % 70;
            if (block == 0 || block > finalBlock) {
                session.Datagram(now, BuildAck(1), false); // every step gives the session an event
                break;
            }
            BuildDataPacket(packet, static_cast<std::uint16_t>(block),
                            std::string(lengthOf(block), static_cast<char>(block & 0xFF)));
            session.Datagram(now, packet, true);
            break;
        }
        case 4:
        case 5:
            now = std::max(now, session.DeadlineUs());
            session.Timer(now);
            break;
        case 6:
            if (input.Byte() % 8 == 0)
                session.Cancel();
            else if (input.Byte() % 8 == 0)
                session.WriteFailed("No space left on device");
            else
                session.Datagram(now, BuildAck(1), false);
            break;
        case 7: {
            BuildErrorPacket(packet, 0, "client error");
            session.Datagram(now, packet, input.Byte() % 4 == 0);
            break;
        }
        }
        check(check);
        checkTiming();
    }
    if (session.Report().State == tsCompleted) {
        FUZZ_CHECK(committed);
        FUZZ_CHECK(writtenBlocks == finalBlock);
        FUZZ_CHECK(session.Report().BytesTransferred == writtenBytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TInput input(data, size);
    const std::uint8_t setup = input.Byte();
    TSessionConfig config;
    config.TimeoutUs = std::uint64_t{input.Byte() % 5u + 1} * 1000000;
    config.RetryCount = input.Byte() % 4;
    config.MaxWindowSize = 64;
    if (setup & 1) {
        config.Requested.HasBlockSize = true;
        config.Requested.BlockSize = static_cast<std::uint16_t>(8 + input.Byte() % 120);
    }
    if (setup & 2) {
        config.Requested.HasWindowSize = true;
        config.Requested.WindowSize = static_cast<std::uint16_t>(1 + input.Byte() % 70);
    }
    if (setup & 4)
        config.Requested.HasTransferSize = true;
    if (setup & 8)
        config.MaxFileSize = input.Word();
    if (setup & 16)
        FuzzUpload(input, config);
    else
        FuzzDownload(input, config);
    return 0;
}
