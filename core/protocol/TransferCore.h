#pragma once
// The protocol of one transfer as plain values: no socket, no clock, no thread. A driver feeds it
// events (a datagram with whether it came from the transfer's peer, a timer that fired, a cancel,
// the result of a file operation it was asked for; the current time in microseconds is always an
// argument) and carries out the actions it returns, in order: datagrams to send, blocks of the file
// to send, bytes to write, the commit of an upload, the end with its outcome and the release of the
// endpoint. Every outcome is decided in one place (End), so that each end has exactly one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "common/base/Types.h"
#include "core/protocol/Packet.h"

namespace tarnvale {

struct TSessionConfig {
    TTFTPOptions Requested;
    // The largest block size the client may negotiate (MaxBlockSize or the route's MTU).
    std::uint16_t MaxBlockSize = MaxNegotiatedBlockSize;
    std::uint16_t MaxWindowSize = 1;
    // The server's own time-out, 1 s to 255 s as configured (shorter only where a test asks); it
    // also caps the client's.
    std::uint64_t TimeoutUs = 3'000'000;
    std::uint32_t RetryCount = 5;
    // Uploads only: 0 for no limit.
    std::int64_t MaxFileSize = 0;
};

// The options in force for a request: each requested option within the server's limits, and the
// configured time-out unless the client asked for another. Without options, the defaults.
TTFTPOptions NegotiatedOptions(const TSessionConfig& config);
// The largest download window of blockSize blocks that a client's receive queue, left at the
// system's default size, holds whole.
std::uint16_t WindowThatFitsClientQueue(std::uint16_t blockSize);
// The server's time-out in whole seconds, as a "timeout" option would state it: rounded up, 1..255.
std::uint8_t TimeoutSeconds(const TSessionConfig& config);

enum class TActionKind : std::uint8_t {
    Send,         // Bytes to the peer
    SendError,    // an ERROR with Code and Text to the peer (the driver may reword the text for it)
    SendToSender, // Bytes to whoever sent the datagram just given
    SendBlocks,   // Count DATA blocks from FirstBlock: Length bytes of the file at Offset
    Write,        // Bytes appended to the upload
    Commit,       // put the completed upload in place; answer with CommitDone
    Finish,       // the outcome is decided (Report()); report it
    Close,        // nothing more to do: the endpoint may go
};

struct TAction {
    TActionKind Kind = TActionKind::Send;
    // A failed send, read or write ends the transfer: the driver reports it (Failed, ReadFailed,
    // WriteFailed) and drops the actions after it. Sends of non-critical packets may fail unseen.
    bool Critical = false;
    TErrorCode Code = errUndefined;
    std::string_view Bytes; // valid until the next event
    std::string_view Text;
    std::uint32_t FirstBlock = 0;
    std::uint32_t Count = 0;
    std::int64_t Offset = 0;
    std::size_t Length = 0;
};

// What the session reports: the statistics the driver publishes and the outcome.
struct TSessionReport {
    TTransferState State = tsNegotiating;
    TErrorCode ErrorCode = errUndefined;
    std::string ErrorMessage;
    std::int64_t FileSize = 0;
    std::int64_t BytesTransferred = 0;
    std::uint32_t CurrentBlock = 0;
    std::uint32_t Retries = 0;
    std::uint32_t BlocksResent = 0; // DATA blocks sent again, after a time-out or as a probe
    // The client sent an ERROR after the option acknowledgement and before any data: it only
    // wanted the options' answer. The state is then tsCancelled.
    bool EndedByClientAfterOAck = false;
};

// The parts both directions share: the actions of the current event, the retry budget, the
// deadline and the end.
class TSessionBase {
public:
    const std::vector<TAction>& Actions() const { return actions_; }
    // The time the driver calls Timer at; 0 for none.
    std::uint64_t DeadlineUs() const { return deadlineUs_; }
    const TSessionReport& Report() const { return report_; }
    // The options in force, from construction on; a download adds its file's size when it starts.
    const TTFTPOptions& Negotiated() const { return negotiated_; }
    bool Ended() const { return ended_; }
    bool Closed() const { return closed_; }
    // After the end, while a repeated final block is still answered.
    bool Lingering() const { return lingering_; }

    // The events every transfer takes. packet is the whole datagram; fromPeer tells whether it came
    // from the client's address and port.
    virtual void Datagram(std::uint64_t nowUs, std::string_view packet, bool fromPeer) = 0;
    // Called at or after DeadlineUs(); earlier calls change nothing.
    virtual void Timer(std::uint64_t nowUs) = 0;
    // The client is told and the transfer ends as cancelled; a lingering transfer just closes.
    virtual void Cancel() = 0;
    // The file could not be opened: code and text for the client.
    void Refuse(TErrorCode code, std::string_view text);
    // The driver could not carry out a critical action, or its endpoint failed: the transfer fails.
    void Failed(std::string_view text);

protected:
    virtual ~TSessionBase() = default;

    explicit TSessionBase(const TSessionConfig& config);

    void BeginEvent();
    // The wait for each answer: the negotiated time-out, never longer than the server's own. A
    // client may ask for quicker retransmission, never for a longer stay, so that RetryCount + 1
    // waits never hold a connection slot longer than the server's budget.
    std::uint64_t TimeoutUs() const;
    void Negotiate();
    // How long a transfer may hear nothing from its client before it gives up: RetryCount + 1
    // time-outs, counted in time, so that however early a quicker timer re-sends within it, a slow
    // client is never dropped sooner than after that many full waits.
    std::uint64_t SilenceBudgetUs() const;
    // A fresh budget for the next answer, starting now: RetryCount re-sends and the silence.
    void StartWaiting(std::uint64_t nowUs);
    // Counts a wait that timed out; true while the budget allows a re-send.
    bool RetryAllowed();
    // The next wait: intervalUs from now, never past the end of the budget of silence; after the
    // last re-send allowed, the rest of that budget.
    std::uint64_t WaitUntil(std::uint64_t nowUs, std::uint64_t intervalUs) const;
    void ArmDeadline(std::uint64_t nowUs) { deadlineUs_ = WaitUntil(nowUs, TimeoutUs()); }

    void PushAction(TActionKind kind);
    void Send(std::string_view packetBuilt, bool critical = false);
    std::string& PacketBuffer();
    void SendOAck(bool critical = false);
    void SendAck(std::uint32_t block);
    void SendError(TErrorCode code, std::string_view text);
    void RejectStranger();
    void RecordPeerError(std::string_view packet);
    // The one place an outcome is set: the transfer ends, and unless it lingers (dallyUntilUs) it
    // closes too.
    void End(TTransferState state, std::uint64_t dallyUntilUs = 0);
    void EndCancelled();
    void EndByClientAfterOAck();
    void Close();

    const TSessionConfig config_;
    TTFTPOptions negotiated_;
    TSessionReport report_;
    std::vector<TAction> actions_;
    std::uint64_t deadlineUs_ = 0;
    std::uint64_t silentSinceUs_ = 0; // the start of the current wait for an answer
    std::uint32_t attempts_ = 0;      // waits that timed out for the current answer
    bool ended_ = false;
    bool closed_ = false;
    bool lingering_ = false; // ended, still answering a repeated final block

private:
    // Packets built for the current event's actions; their capacity is kept for the next.
    // Each on its own, so that the bytes an action points at stay put as more are built; nothing is
    // allocated for a session that builds none (a download without options), where a deque
    // allocates two blocks for every session.
    std::vector<std::unique_ptr<std::string>> packets_;
    std::size_t packetsUsed_ = 0;
};

// The read-request side: the client downloads a file of known size.
class TDownloadSession : public TSessionBase {
public:
    explicit TDownloadSession(const TSessionConfig& config) : TSessionBase(config) {
        NegotiateWindowThatFits();
    }

    // The file is open with fileSize bytes.
    void Start(std::uint64_t nowUs, std::int64_t fileSize);
    void Datagram(std::uint64_t nowUs, std::string_view packet, bool fromPeer) override;
    void Timer(std::uint64_t nowUs) override;
    void Cancel() override;
    // A read for SendBlocks came short or failed: the file changed while it was sent.
    void ReadFailed(std::string_view text);

    std::uint32_t WindowBase() const { return base_; }
    // The highest block sent so far.
    std::uint32_t HighestSent() const { return highestSent_; }
    // How long the transfer waits for the answer to a window before it re-sends it: the measured
    // round trip, or the time-out while there is no measurement or the client set the interval.
    std::uint64_t RetransmitIntervalUs() const;
    // The smoothed round trip of a window and its mean deviation; 0: not measured.
    std::uint64_t SmoothedRttUs() const { return windowRttMeasured_ ? smoothedWindowRttUs_ : 0; }
    std::uint64_t RttDeviationUs() const { return windowRttMeasured_ ? windowRttDeviationUs_ : 0; }

private:
    enum class TPhase : std::uint8_t { OAck, Waiting, Done };

    // The options in force, with the window held to what the client's receive queue takes.
    void NegotiateWindowThatFits();
    void BeginData(std::uint64_t nowUs);
    void StartWindow(std::uint64_t nowUs);
    // Sends the window from its first unacknowledged block, all at once, and arms the wait.
    void SendWindow(std::uint64_t nowUs, bool resending);
    void EmitBlocks(std::uint32_t first, std::uint32_t last, bool critical);
    // The time the wait for the window just sent ends in a re-send, counted from nowUs.
    void ArmWindowWait(std::uint64_t nowUs);
    void WindowAcknowledged(std::uint64_t nowUs, std::uint32_t acknowledged);
    // The ACK before the window, repeated: a duplicate, or a report that the window's first block
    // is lost.
    void RepeatedAcknowledgement(std::uint64_t nowUs);
    void WindowTimedOut(std::uint64_t nowUs);
    // The window in flight has its tail probed: it holds more than one block.
    bool Probed() const;
    std::uint64_t BlockLength(std::uint32_t block) const;
    void RecordWindowRtt(std::uint64_t sampleUs, bool ofWindow);
    // Microseconds after a window to probe its tail; 0: no probe.
    std::uint64_t ProbeDelayUs() const;
    void AdaptProbeDelay(bool wholeWindowAcknowledged, bool timedOut);
    // The window before the client has acknowledged any DATA block.
    std::uint32_t UnansweredWindow() const;
    void ElicitAcknowledgement();

    TPhase phase_ = TPhase::OAck;
    std::int64_t fileSize_ = 0;
    std::uint32_t finalBlock_ = 0;
    std::uint32_t base_ = 1;       // the first block not yet acknowledged
    std::uint32_t window_ = 1;     // the blocks a window holds now
    std::uint32_t windowEnd_ = 0;  // the last block of the window in flight
    std::uint32_t highestSent_ = 0;
    std::uint32_t beyondWindow_ = 0;     // the last block sent after the window in flight; 0: none
    std::uint32_t gapReportedAt_ = 0;    // the base whose window went out again for a repeated ACK
    bool windowDuplicated_ = false;      // blocks of the window in flight went out more than once
    bool predecessorDuplicated_ = false; // blocks of the window before it did
    bool windowLastBlockNew_ = false;    // the window's last block had never been sent before it
    std::uint64_t oackSentUs_ = 0;
    std::uint64_t windowSentUs_ = 0;
    std::uint64_t windowOutUs_ = 0; // the window in flight last went out, first or again
    std::uint64_t attemptDeadlineUs_ = 0;
    std::uint64_t probeAtUs_ = 0;  // 0: no probe pending in this wait
    std::uint64_t probeDelayUs_ = 0;
    bool probed_ = false;
    std::uint32_t retriesAtWindow_ = 0;
    // From the last block of a window to its ACK; 0: unknown. Until a window has been timed, the
    // round trip of the option acknowledgement stands in, for the probe only.
    std::uint64_t smoothedWindowRttUs_ = 0;
    std::uint64_t windowRttDeviationUs_ = 0;
    std::uint64_t probeBackoff_ = 1;
    bool windowRttMeasured_ = false;
    // Time-outs in a row since the last window was timed: each doubles the retransmission interval.
    std::uint32_t backoff_ = 0;
};

// The write-request side: the client uploads a file, written in order and committed at its end.
class TUploadSession : public TSessionBase {
public:
    static constexpr std::uint32_t RingSize = 64;

    explicit TUploadSession(const TSessionConfig& config) : TSessionBase(config) {}

    // The temporary file is ready.
    void Start(std::uint64_t nowUs);
    void Datagram(std::uint64_t nowUs, std::string_view packet, bool fromPeer) override;
    void Timer(std::uint64_t nowUs) override;
    void Cancel() override;
    void WriteFailed(std::string_view text);
    enum class TCommitResult { Committed, TargetExists, WriteFailed, Refused };
    void CommitDone(std::uint64_t nowUs, TCommitResult result, std::string_view text);

    std::uint32_t LastWritten() const { return lastWritten_; }
    std::uint32_t LastAcknowledged() const { return lastAcked_; }

private:
    struct TBufferedBlock {
        std::uint32_t BlockNumber = 0;
        std::string Data;
        bool Valid = false;
    };

    void TakeData(std::uint64_t nowUs, std::string_view packet);
    // False when the block ended the transfer (size limit).
    bool WriteInOrder(std::string_view payload);
    bool FlushRing();
    void AcknowledgeProgress(std::uint64_t nowUs);
    void RepeatAcknowledgement();
    void AcknowledgeGap();
    void AnswerRepeatedFinalBlock(std::string_view packet);

    std::vector<TBufferedBlock> ring_;
    std::uint32_t nextExpected_ = 1;
    std::uint32_t lastWritten_ = 0;
    std::uint32_t lastAcked_ = 0;
    std::uint32_t reAckedFor_ = UINT32_MAX;
    std::uint32_t gapAckedFor_ = UINT32_MAX;
    bool uploadDone_ = false;
    bool committing_ = false;
    bool dataReceived_ = false; // any DATA packet, in order or not
};

} // namespace tarnvale
