#include "core/protocol/TransferCore.h"

#include <algorithm>
#include <bit>

namespace tarnvale {

namespace {

// A window goes out back to back, and a client that shares a CPU with the server, or is slower than
// the link, reads it only after it has arrived: the whole window must fit in the client's receive
// queue, or its tail is dropped and the client waits in silence for blocks that are not coming.
// Clients keep the system's default queue (net.core.rmem_default, 212,992 bytes on Linux). The
// kernel charges a queued datagram the memory it occupies: up to 16 KiB, with its headers and the
// buffer's own tail, one allocation rounded up to a power of two; beyond that whole pages. A
// datagram that a link of smaller MTU cut into fragments is charged each fragment's buffer, about
// one and a half times its bytes, so a window also stays within 128 KiB of datagrams. The option
// acknowledgement names the window that fits; the client asked for a window, not for lost blocks.
constexpr std::size_t ClientReceiveQueueBytes = 212992;
constexpr std::size_t MaxWindowDatagramBytes = 128 * 1024;
constexpr std::size_t LinearBufferLimit = 16 * 1024;
constexpr std::size_t BufferOverheadBytes = 512;
constexpr std::size_t PacketBookkeepingBytes = 256;
constexpr std::size_t PagedBookkeepingBytes = 1024;

std::size_t QueuedDatagramCharge(std::size_t datagramBytes) {
    const std::size_t buffer = datagramBytes + BufferOverheadBytes;
    if (buffer <= LinearBufferLimit)
        return std::bit_ceil(buffer) + PacketBookkeepingBytes;
    return datagramBytes + PagedBookkeepingBytes;
}

// A probe comes no earlier than this after a window, whatever the measured round trip: below it,
// a client that is merely scheduled late (or a busy host) would be sent data it already has. Each
// probe that comes too early stretches the next one's delay, and each window answered in time
// gives a round trip to weigh the next against, so a slow client is probed rarely and only at
// first. 20 ms covers a scheduler's time slice on a loaded host and still recovers a lost tail two
// orders of magnitude sooner than the time-out.
constexpr std::uint64_t MinProbeDelayUs = 20 * 1000;
constexpr std::uint64_t MaxProbeBackoff = 16;
// The retransmission interval never goes below this, however short the measured round trip. On
// loopback or a LAN the round trip is a fraction of a millisecond and its deviation smaller still,
// but a client is not a TCP stack: it may be descheduled for a few scheduler periods on a busy host
// (several milliseconds each), may write each block to slow storage before it answers, and firmware
// often polls its network card on a 10 ms timer tick, so the answer comes on the next tick. The
// loop's own timer may wake a millisecond late where the precise wait is missing. A re-send that
// comes too early costs a window of duplicate traffic and a doubled interval; one that comes too
// late costs the time it waits. 50 ms stays above those delays and still keeps a lost block on a
// 1 ms link at about the cost of 50 clean blocks, where the fixed time-out cost 3,000.
constexpr std::uint64_t MinRetransmitUs = 50 * 1000;
// Doublings beyond this change nothing, as even the floor is then past any time-out.
constexpr std::uint32_t MaxBackoff = 16;
// Until the client has acknowledged a DATA block, nothing shows that it asked for the file at all: a
// request and an ACK 0 with a forged source address would otherwise have the server send whole
// windows of 64 KiB blocks, and re-send them, to a victim. The window stays within this many bytes
// until then: one block of the largest size, so that such a forgery draws no more than from a
// lock-step server, while the windows firmware asks for (blocks of 1,432 or 1,468 bytes, 4 to 16 of
// them) fit whole and start at full speed.
constexpr std::uint64_t UnansweredWindowBytes = 64 * 1024;

// Room for the actions of an ordinary event without growing the list, kept to a block of at most
// 1,000 bytes. Sessions are released on another thread than the one that made them, so their blocks
// never come back to the making thread's own cache; glibc then serves a request from its shared
// bins, and one above 1,000 bytes (a chunk of 1,024 or more) first merges every small chunk freed
// since (malloc_consolidate), on every transfer. A larger event (a window of an upload's blocks)
// grows the list once and keeps it.
constexpr std::size_t ReservedActions = 1000 / sizeof(TAction);

} // namespace

// ---- Shared by both directions ----

TSessionBase::TSessionBase(const TSessionConfig& config) : config_(config) {
    // Known from the request alone, so that a transfer refused before it starts still tells what was
    // agreed; only a download's size is added once its file is open.
    Negotiate();
    actions_.reserve(ReservedActions);
}

void TSessionBase::BeginEvent() {
    actions_.clear();
    packetsUsed_ = 0;
}

std::uint64_t TSessionBase::TimeoutUs() const {
    return std::min(std::uint64_t{negotiated_.Timeout} * 1000000, config_.TimeoutUs);
}

std::uint16_t WindowThatFitsClientQueue(std::uint16_t blockSize) {
    const std::size_t datagram = DataHeaderSize + blockSize;
    const std::size_t fits =
        std::min(ClientReceiveQueueBytes / QueuedDatagramCharge(datagram), MaxWindowDatagramBytes / datagram);
    return static_cast<std::uint16_t>(std::clamp<std::size_t>(fits, 1, UINT16_MAX));
}

std::uint8_t TimeoutSeconds(const TSessionConfig& config) {
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>((config.TimeoutUs + 999999) / 1000000, 1, 255));
}

TTFTPOptions NegotiatedOptions(const TSessionConfig& config) {
    const TTFTPOptions& requested = config.Requested;
    TTFTPOptions negotiated;
    if (requested.HasAny()) {
        const std::uint16_t maxBlock = requested.HasBlockSize ? config.MaxBlockSize : MaxNegotiatedBlockSize;
        negotiated = NegotiateOptions(requested, maxBlock, 255, config.MaxWindowSize);
    }
    // The interval acknowledged is the one both ends use. A longer one than the server's own would
    // let a client hold its slot for up to 255 s per wait, so it is left out of the acknowledgement
    // and the server's time-out applies, as it does without the option.
    if (negotiated.HasTimeout && negotiated.Timeout > TimeoutSeconds(config))
        negotiated.HasTimeout = false;
    if (!negotiated.HasTimeout)
        negotiated.Timeout = TimeoutSeconds(config);
    return negotiated;
}

void TSessionBase::Negotiate() {
    negotiated_ = NegotiatedOptions(config_);
}

std::uint64_t TSessionBase::SilenceBudgetUs() const {
    return (std::uint64_t{config_.RetryCount} + 1) * TimeoutUs();
}

void TSessionBase::StartWaiting(std::uint64_t nowUs) {
    silentSinceUs_ = nowUs;
    attempts_ = 0;
    ArmDeadline(nowUs);
}

bool TSessionBase::RetryAllowed() {
    ++report_.Retries;
    ++attempts_;
    return attempts_ <= config_.RetryCount;
}

std::uint64_t TSessionBase::WaitUntil(std::uint64_t nowUs, std::uint64_t intervalUs) const {
    const std::uint64_t silenceEndUs = silentSinceUs_ + SilenceBudgetUs();
    // Once the re-sends are spent the transfer stays quiet until it gives up. A client that
    // answers only the first copy of a block it already has (and takes every later copy as a sign
    // of life that restarts its own timer) then gets the quiet its timer needs to fire and repeat
    // an ACK that was lost, where a re-send every time-out would keep it waiting to the end.
    if (attempts_ >= config_.RetryCount)
        return silenceEndUs;
    return std::min(nowUs + intervalUs, silenceEndUs);
}

std::string& TSessionBase::PacketBuffer() {
    if (packetsUsed_ == packets_.size())
        packets_.push_back(std::make_unique<std::string>());
    return *packets_[packetsUsed_++];
}

void TSessionBase::PushAction(TActionKind kind) {
    TAction action;
    action.Kind = kind;
    actions_.push_back(action);
}

void TSessionBase::Send(std::string_view packetBuilt, bool critical) {
    TAction action;
    action.Kind = TActionKind::Send;
    action.Bytes = packetBuilt;
    action.Critical = critical;
    actions_.push_back(action);
}

void TSessionBase::SendOAck(bool critical) {
    std::string& packet = PacketBuffer();
    BuildOAckPacket(packet, negotiated_);
    Send(packet, critical);
}

void TSessionBase::SendAck(std::uint32_t block) {
    std::string& packet = PacketBuffer();
    BuildAckPacket(packet, WireBlock(block));
    Send(packet);
}

void TSessionBase::SendError(TErrorCode code, std::string_view text) {
    report_.ErrorCode = code;
    report_.ErrorMessage.assign(text);
    TAction action;
    action.Kind = TActionKind::SendError;
    action.Code = code;
    action.Text = report_.ErrorMessage;
    actions_.push_back(action);
}

void TSessionBase::RejectStranger() {
    // Only the client's address and port belong to this transfer; anyone else is told so and
    // otherwise ignored: neither its packets nor the answer change a deadline.
    std::string& packet = PacketBuffer();
    BuildErrorPacket(packet, errUnknownTransferID, "Unknown transfer ID");
    TAction action;
    action.Kind = TActionKind::SendToSender;
    action.Bytes = packet;
    actions_.push_back(action);
}

void TSessionBase::RecordPeerError(std::string_view packet) {
    std::uint8_t code = 0;
    ParseErrorPacket(packet, code, report_.ErrorMessage);
    report_.ErrorCode = static_cast<TErrorCode>(code);
}

void TSessionBase::End(TTransferState state, std::uint64_t dallyUntilUs) {
    if (ended_)
        return;
    ended_ = true;
    report_.State = state;
    PushAction(TActionKind::Finish);
    if (dallyUntilUs != 0) {
        lingering_ = true;
        deadlineUs_ = dallyUntilUs;
        return;
    }
    Close();
}

void TSessionBase::Close() {
    if (closed_)
        return;
    closed_ = true;
    lingering_ = false;
    deadlineUs_ = 0;
    PushAction(TActionKind::Close);
}

void TSessionBase::EndCancelled() {
    // The client is told at once, so that it does not wait through its own time-outs.
    SendError(errUndefined, "Transfer cancelled");
    End(tsCancelled);
}

void TSessionBase::EndByClientAfterOAck() {
    // A client may end the exchange right after the option acknowledgement, having learnt what it
    // wanted (firmware asks for "tsize" first and aborts with ERROR 8): not a failure of either side.
    report_.EndedByClientAfterOAck = true;
    End(tsCancelled);
}

void TSessionBase::Refuse(TErrorCode code, std::string_view text) {
    BeginEvent();
    if (ended_)
        return;
    SendError(code, text);
    End(tsFailed);
}

void TSessionBase::Failed(std::string_view text) {
    BeginEvent();
    if (lingering_)
        return Close();
    if (ended_)
        return;
    report_.ErrorMessage.assign(text);
    End(tsFailed);
}

// ---- Download ----

std::uint64_t TDownloadSession::BlockLength(std::uint32_t block) const {
    const std::int64_t offset = std::int64_t{negotiated_.BlockSize} * (block - 1);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(fileSize_ - offset, 0, negotiated_.BlockSize));
}

void TDownloadSession::Start(std::uint64_t nowUs, std::int64_t fileSize) {
    BeginEvent();
    fileSize_ = fileSize;
    report_.FileSize = fileSize;
    NegotiateWindowThatFits();
    // Nothing left to acknowledge (only a time-out the server does not take): plain TFTP.
    if (!negotiated_.HasAny())
        return BeginData(nowUs);
    if (config_.Requested.HasTransferSize) {
        negotiated_.TransferSize = fileSize_;
        negotiated_.HasTransferSize = true;
    }
    phase_ = TPhase::OAck;
    oackSentUs_ = nowUs;
    StartWaiting(nowUs);
    SendOAck(true);
}

void TDownloadSession::NegotiateWindowThatFits() {
    Negotiate();
    negotiated_.WindowSize =
        std::min(negotiated_.WindowSize, WindowThatFitsClientQueue(negotiated_.BlockSize));
}

std::uint32_t TDownloadSession::UnansweredWindow() const {
    const std::uint64_t fits = UnansweredWindowBytes / (DataHeaderSize + negotiated_.BlockSize);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fits, 1, negotiated_.WindowSize));
}

void TDownloadSession::BeginData(std::uint64_t nowUs) {
    const std::uint64_t blockCount = static_cast<std::uint64_t>(fileSize_) / negotiated_.BlockSize + 1;
    if (blockCount > UINT32_MAX) {
        SendError(errUndefined, "File too large");
        return End(tsFailed);
    }
    report_.State = tsTransferring;
    finalBlock_ = static_cast<std::uint32_t>(blockCount);
    base_ = 1;
    window_ = UnansweredWindow();
    StartWindow(nowUs);
}

bool TDownloadSession::Probed() const {
    // Not before the client has acknowledged DATA: nothing shows until then that it asked for the
    // file, and a forged request draws no more than a lock-step server sends.
    return windowEnd_ > base_ && base_ > 1;
}

void TDownloadSession::StartWindow(std::uint64_t nowUs) {
    windowEnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(finalBlock_, std::uint64_t{base_} + window_ - 1));
    beyondWindow_ = 0;
    predecessorDuplicated_ = windowDuplicated_;
    windowDuplicated_ = false;
    // A block sent again after an ACK inside the window may be answered by an ACK meant for its
    // first copy, so such a window is not timed.
    windowLastBlockNew_ = windowEnd_ > highestSent_;
    SendWindow(nowUs, false);
}

void TDownloadSession::EmitBlocks(std::uint32_t first, std::uint32_t last, bool critical) {
    const std::int64_t blockSize = negotiated_.BlockSize;
    const std::int64_t offset = blockSize * (first - 1);
    const std::int64_t wanted = std::int64_t{last - first + 1} * blockSize;
    TAction action;
    action.Kind = TActionKind::SendBlocks;
    action.Critical = critical;
    action.FirstBlock = first;
    action.Count = last - first + 1;
    action.Offset = offset;
    action.Length = static_cast<std::size_t>(std::clamp<std::int64_t>(fileSize_ - offset, 0, wanted));
    actions_.push_back(action);
    if (first <= highestSent_)
        report_.BlocksResent += std::min(last, highestSent_) - first + 1;
    highestSent_ = std::max(highestSent_, last);
    // As far as the file has gone out: a probe or a re-send of earlier blocks takes nothing back.
    report_.BytesTransferred = blockSize * (highestSent_ - 1) + static_cast<std::int64_t>(BlockLength(highestSent_));
}

void TDownloadSession::SendWindow(std::uint64_t nowUs, bool resending) {
    EmitBlocks(base_, windowEnd_, !resending);
    windowOutUs_ = nowUs;
    phase_ = TPhase::Waiting;
    if (!resending) {
        windowSentUs_ = nowUs;
        retriesAtWindow_ = report_.Retries;
        probed_ = false;
        report_.CurrentBlock = windowEnd_;
        silentSinceUs_ = nowUs;
        attempts_ = 0;
        // A window whose tail is lost leaves the client waiting in silence for blocks that are not
        // coming. Re-sending the window's last block soon after the answer is overdue makes it
        // acknowledge what it has (a block out of sequence is answered with the last one received
        // in order, a repeat of the last one with its ACK again), instead of both sides waiting out
        // a full interval.
        probeDelayUs_ = Probed() ? ProbeDelayUs() : 0;
    }
    if (window_ < negotiated_.WindowSize && windowEnd_ != finalBlock_)
        ElicitAcknowledgement();
    ArmWindowWait(nowUs);
}

void TDownloadSession::ElicitAcknowledgement() {
    // A client acknowledges when its window is full or when a block comes out of sequence; a window
    // kept shorter than the negotiated one would leave it waiting for blocks that are not coming
    // until its own time-out. The last block sent twice is out of sequence the second time, and the
    // client names at once the last block it holds in order. The second copy counts as one of the
    // re-sends, so that nobody receives more copies of the first blocks than a lock-step server
    // sends of its first.
    if (attempts_ >= config_.RetryCount)
        return;
    ++attempts_;
    windowDuplicated_ = true;
    EmitBlocks(windowEnd_, windowEnd_, false);
}

void TDownloadSession::ArmWindowWait(std::uint64_t nowUs) {
    // The probe of a window is its first, cheaper re-send: the whole window follows one
    // retransmission interval after it, and never later than the time-out.
    attemptDeadlineUs_ = WaitUntil(nowUs, std::min(TimeoutUs(), probeDelayUs_ + RetransmitIntervalUs()));
    probeAtUs_ = probeDelayUs_ != 0 ? nowUs + probeDelayUs_ : 0;
    deadlineUs_ = probeAtUs_ != 0 ? std::min(probeAtUs_, attemptDeadlineUs_) : attemptDeadlineUs_;
}

std::uint64_t TDownloadSession::RetransmitIntervalUs() const {
    // A client that asked for a time-out set the interval itself. Before a window has been timed
    // nothing is known of the client's pace (the option acknowledgement's round trip leaves out
    // the file it opens and the blocks it writes), so the full time-out applies.
    if (negotiated_.HasTimeout || !windowRttMeasured_)
        return TimeoutUs();
    const std::uint64_t estimateUs = std::max(MinRetransmitUs, smoothedWindowRttUs_ + 4 * windowRttDeviationUs_);
    return std::min(TimeoutUs(), estimateUs << std::min(backoff_, MaxBackoff));
}

void TDownloadSession::Datagram(std::uint64_t nowUs, std::string_view packet, bool fromPeer) {
    BeginEvent();
    if (ended_)
        return;
    if (!fromPeer)
        return RejectStranger();
    if (GetOpcode(packet) == opERROR) {
        RecordPeerError(packet);
        if (phase_ == TPhase::OAck)
            return EndByClientAfterOAck();
        return End(tsFailed);
    }
    std::uint16_t wire = 0;
    if (!ParseAckPacket(packet, wire))
        return;
    if (phase_ == TPhase::OAck) {
        if (wire != 0)
            return;
        // The first round trip measured: until a window has been timed, the probe of a
        // window is weighed against it (the retransmission interval is not).
        if (report_.Retries == 0)
            RecordWindowRtt(nowUs - oackSentUs_, false);
        return BeginData(nowUs);
    }
    // An ACK inside the window moves the base just past it and the next window goes out at once:
    // the client saw a gap and names the last block it holds in order. An older ACK is a duplicate
    // and is ignored, so that duplicates never double the traffic (only a time-out re-sends).
    // Nothing not yet sent can be acknowledged.
    const std::uint32_t acknowledged = ExtendBlockNumber(wire, base_ - 1);
    if (acknowledged == base_ - 1)
        return RepeatedAcknowledgement(nowUs);
    if (acknowledged < base_ || acknowledged > std::min(std::max(windowEnd_, beyondWindow_), highestSent_))
        return;
    WindowAcknowledged(nowUs, acknowledged);
}

void TDownloadSession::RepeatedAcknowledgement(std::uint64_t nowUs) {
    // The ACK that moved the window, once more: mostly a duplicate, ignored so that duplicates never
    // double the traffic. But when the window's first block is lost, the client's report of the gap
    // names the same block as the ACK before it, and a client that answers each position only once
    // ignores the probe of the tail, so only the re-send after a whole interval would reach it. An
    // answer too late to be a copy of the ACK before it (a path that duplicates a datagram delivers
    // both copies together) is taken as that report: the window goes out again at once, from its
    // first block, once per window. Only a window of more than one block, sent to a client that has
    // acknowledged DATA, and with a round trip measured to tell a copy from a report.
    if (phase_ != TPhase::Waiting || !Probed() || smoothedWindowRttUs_ == 0 || gapReportedAt_ == base_)
        return;
    if (nowUs - windowOutUs_ < smoothedWindowRttUs_ / 2)
        return;
    // After a window some of whose blocks went out twice (re-sent, or its tail probed), the client
    // answers the copies it already holds with that same ACK, as late as it reads them. Taken as a
    // report, such an answer would send this window twice too, and the next, for as long as the
    // transfer lasts.
    if (predecessorDuplicated_)
        return;
    gapReportedAt_ = base_;
    StartWindow(nowUs);
    windowDuplicated_ = true;
}

void TDownloadSession::WindowAcknowledged(std::uint64_t nowUs, std::uint32_t acknowledged) {
    const bool probed = Probed();
    base_ = acknowledged + 1;
    // The client has shown that it asked for the file: from now on it gets the window it asked for.
    window_ = negotiated_.WindowSize;
    if (phase_ == TPhase::Waiting) {
        const bool wholeWindow = base_ > windowEnd_;
        const bool timedOut = report_.Retries != retriesAtWindow_;
        // Karn's rule: only an answer to blocks sent once is a round trip. After a re-send or a
        // probe the ACK may answer either copy, and its time would teach the timer either a round
        // trip too short (re-sending ever earlier) or one too long.
        if (wholeWindow && !timedOut && !probed_ && windowLastBlockNew_) {
            RecordWindowRtt(nowUs - windowSentUs_, true);
            backoff_ = 0;
        }
        if (probed)
            AdaptProbeDelay(wholeWindow, timedOut);
    }
    if (base_ > finalBlock_) {
        report_.CurrentBlock = finalBlock_;
        return End(tsCompleted);
    }
    StartWindow(nowUs);
}

void TDownloadSession::Timer(std::uint64_t nowUs) {
    BeginEvent();
    if (ended_ || deadlineUs_ == 0 || nowUs < deadlineUs_)
        return;
    switch (phase_) {
    case TPhase::OAck:
        if (RetryAllowed()) {
            ArmDeadline(nowUs);
            return SendOAck();
        }
        // The last wait is answered with the OACK once more, in case only it was lost.
        SendOAck();
        SendError(errUndefined, "Option negotiation timeout");
        return End(tsFailed);
    case TPhase::Waiting:
        if (probeAtUs_ != 0 && nowUs < attemptDeadlineUs_) {
            probed_ = true;
            windowDuplicated_ = true;
            probeAtUs_ = 0;
            deadlineUs_ = attemptDeadlineUs_;
            return EmitBlocks(windowEnd_, windowEnd_, false);
        }
        return WindowTimedOut(nowUs);
    case TPhase::Done:
        return;
    }
}

void TDownloadSession::WindowTimedOut(std::uint64_t nowUs) {
    if (!RetryAllowed())
        return End(tsTimedOut);
    // The window is re-sent from its first unacknowledged block, and the next wait is twice as
    // long: the round trip may have grown, and a path that lost the window may still be congested.
    backoff_ = std::min(backoff_ + 1, MaxBackoff);
    windowDuplicated_ = true;
    // A client may answer repeated blocks only once for as long as the last block it holds in
    // order stays the same. When it holds the whole window, its ACK was lost and then its answer
    // to the re-sent window too, no further copy of the window draws anything, and both sides wait
    // for the client's own time-out (seconds). A re-send after one that went unanswered therefore
    // starts with the blocks after the window, one more each time, and the last of them again:
    // they move the client on, and it answers the repeat at once. Sent before the window, they
    // leave a client that answers the window's first old block nothing new to answer afterwards,
    // so only one ACK comes back; to a client still missing part of the window they are blocks
    // out of sequence, answered or ignored. Only with a window, and only once the client has
    // acknowledged DATA: before that, nothing shows that it asked for the file.
    if (negotiated_.WindowSize > 1 && attempts_ >= 2 && base_ > 1 && windowEnd_ < finalBlock_) {
        beyondWindow_ = std::min(finalBlock_, std::max(beyondWindow_, windowEnd_) + 1);
        EmitBlocks(windowEnd_ + 1, beyondWindow_, false);
        EmitBlocks(beyondWindow_, beyondWindow_, false);
    }
    SendWindow(nowUs, true);
}

void TDownloadSession::Cancel() {
    BeginEvent();
    if (!ended_)
        EndCancelled();
}

void TDownloadSession::ReadFailed(std::string_view text) {
    BeginEvent();
    if (ended_)
        return;
    SendError(errUndefined, text);
    End(tsFailed);
}

void TDownloadSession::RecordWindowRtt(std::uint64_t sampleUs, bool ofWindow) {
    // The smoothed round trip and its mean deviation, weighted as TCP weighs its own. The first
    // window's replaces the round trip of the option acknowledgement, which stands in until then
    // but says nothing about how long the client takes over a whole window.
    sampleUs = std::max<std::uint64_t>(sampleUs, 1); // 0 stands for "not measured"
    if (smoothedWindowRttUs_ == 0 || (ofWindow && !windowRttMeasured_)) {
        windowRttMeasured_ = ofWindow;
        smoothedWindowRttUs_ = sampleUs;
        windowRttDeviationUs_ = sampleUs / 2;
        return;
    }
    const std::uint64_t deviation =
        sampleUs > smoothedWindowRttUs_ ? sampleUs - smoothedWindowRttUs_ : smoothedWindowRttUs_ - sampleUs;
    windowRttDeviationUs_ = (3 * windowRttDeviationUs_ + deviation) / 4;
    smoothedWindowRttUs_ = (7 * smoothedWindowRttUs_ + sampleUs) / 8;
}

std::uint64_t TDownloadSession::ProbeDelayUs() const {
    // Only an answer overdue against the measured round trip is probed for: twice the usual round
    // trip plus four deviations, stretched after each probe that an ACK answered (the probe may
    // have been early), and always far below the time-out. Without a measurement there is no probe,
    // and none for a client that asked for a time-out: a probe is a re-send, and the interval of
    // every re-send is then the one both ends acknowledged.
    if (smoothedWindowRttUs_ == 0 || negotiated_.HasTimeout)
        return 0;
    const std::uint64_t expectedUs = 2 * smoothedWindowRttUs_ + 4 * windowRttDeviationUs_;
    const std::uint64_t delayMs = (std::max(MinProbeDelayUs, expectedUs) * probeBackoff_ + 999) / 1000;
    return std::min(delayMs, TimeoutUs() / 2000) * 1000;
}

void TDownloadSession::AdaptProbeDelay(bool wholeWindowAcknowledged, bool timedOut) {
    if (wholeWindowAcknowledged && !probed_ && !timedOut) {
        probeBackoff_ = 1;
        return;
    }
    // A probe answered by the ACK of the whole window may have come before a late ACK: the next one
    // waits longer. An ACK short of the window's end after a probe shows a loss the probe was right
    // to uncover, and a block lost inside the window costs nothing of the kind, as the client's ACK
    // of what it has moves the window at once.
    if (timedOut || (probed_ && wholeWindowAcknowledged))
        probeBackoff_ = std::min(MaxProbeBackoff, 2 * probeBackoff_);
}

// ---- Upload ----

void TUploadSession::Start(std::uint64_t nowUs) {
    BeginEvent();
    if (config_.Requested.HasTransferSize)
        report_.FileSize = config_.Requested.TransferSize;
    report_.State = tsTransferring;
    StartWaiting(nowUs);
    Negotiate();
    if (negotiated_.HasAny()) {
        SendOAck(true); // the client's DATA block 1 acknowledges it
    } else {
        std::string& packet = PacketBuffer();
        BuildAckPacket(packet, 0);
        Send(packet, true);
    }
}

void TUploadSession::Datagram(std::uint64_t nowUs, std::string_view packet, bool fromPeer) {
    BeginEvent();
    if (closed_)
        return;
    if (!fromPeer)
        return RejectStranger();
    if (lingering_)
        return AnswerRepeatedFinalBlock(packet);
    if (ended_ || committing_)
        return;
    if (GetOpcode(packet) == opERROR) {
        RecordPeerError(packet);
        if (negotiated_.HasAny() && !dataReceived_)
            return EndByClientAfterOAck();
        return End(tsFailed);
    }
    TakeData(nowUs, packet);
}

void TUploadSession::TakeData(std::uint64_t nowUs, std::string_view packet) {
    std::uint16_t wire = 0;
    std::string_view payload;
    if (!ParseDataPacket(packet, wire, payload) || payload.size() > negotiated_.BlockSize)
        return;
    dataReceived_ = true;
    const std::uint32_t block = ExtendBlockNumber(wire, lastWritten_);
    if (block <= lastWritten_) {
        // A block already acknowledged means the client missed that ACK: repeat that ACK, once per
        // position, so a duplicate never turns into two ACKs and two answers. It names the last ACK,
        // not the last block written: a late duplicate arriving while the next window is coming in
        // would otherwise move the client's window early and make it send that window twice. A
        // block written but not yet acknowledged is a re-sent window overlapping blocks the ring
        // held; the window's own ACK answers it, for the same reason.
        if (block <= lastAcked_ && reAckedFor_ != lastAcked_) {
            SendAck(lastAcked_);
            reAckedFor_ = lastAcked_;
        }
        return;
    }
    if (block != nextExpected_ && negotiated_.WindowSize <= 1) {
        // In lock-step nothing but the next block can be in flight: a later one is stray (spoofed,
        // or from a client that went its own way) and must neither count as progress nor keep the
        // transfer alive. The client is told, once per position, where the transfer stands.
        if (reAckedFor_ != lastAcked_) {
            RepeatAcknowledgement();
            reAckedFor_ = lastAcked_;
        }
        return;
    }
    if (block >= nextExpected_ + RingSize)
        return;
    if (block != nextExpected_) {
        // Kept for when the gap is filled, but not progress: only the next block in order is, so
        // blocks beyond a gap that never fills cannot keep the transfer alive.
        if (ring_.empty())
            ring_.resize(RingSize);
        TBufferedBlock& slot = ring_[block % RingSize];
        slot.BlockNumber = block;
        slot.Data.assign(payload);
        slot.Valid = true;
        return AcknowledgeGap();
    }
    if (!WriteInOrder(payload) || !FlushRing())
        return;
    StartWaiting(nowUs);
    AcknowledgeProgress(nowUs);
}

bool TUploadSession::WriteInOrder(std::string_view payload) {
    report_.CurrentBlock = nextExpected_;
    report_.BytesTransferred = std::int64_t{negotiated_.BlockSize} * (nextExpected_ - 1) +
                               static_cast<std::int64_t>(payload.size());
    // Enforced on what actually arrives, whatever size the client announced.
    if (config_.MaxFileSize > 0 && report_.BytesTransferred > config_.MaxFileSize) {
        SendError(errDiskFull, "File size limit exceeded");
        End(tsFailed);
        return false;
    }
    TAction action;
    action.Kind = TActionKind::Write;
    action.Critical = true;
    action.Bytes = payload;
    actions_.push_back(action);
    uploadDone_ = payload.size() < negotiated_.BlockSize;
    lastWritten_ = nextExpected_++;
    return true;
}

bool TUploadSession::FlushRing() {
    while (!uploadDone_ && !ring_.empty()) {
        TBufferedBlock& slot = ring_[nextExpected_ % RingSize];
        if (!slot.Valid || slot.BlockNumber != nextExpected_)
            return true;
        slot.Valid = false;
        if (!WriteInOrder(slot.Data))
            return false;
    }
    return true;
}

void TUploadSession::AcknowledgeProgress(std::uint64_t) {
    if (uploadDone_) {
        // Acknowledged only once the file is in place.
        committing_ = true;
        PushAction(TActionKind::Commit);
        return;
    }
    // In lock-step every block is acknowledged; with a window, its end is.
    if (lastWritten_ - lastAcked_ < negotiated_.WindowSize)
        return;
    SendAck(lastWritten_);
    lastAcked_ = lastWritten_;
}

void TUploadSession::CommitDone(std::uint64_t nowUs, TCommitResult result, std::string_view text) {
    BeginEvent();
    committing_ = false;
    if (ended_)
        return;
    switch (result) {
    case TCommitResult::Committed:
        SendAck(lastWritten_);
        lastAcked_ = lastWritten_;
        // The final ACK may be lost: a repeated final block is answered for one time-out, so the
        // client does not report a failure for a file that is stored. The server's time-out at
        // most, as the client's own may be minutes long.
        return End(tsCompleted, nowUs + TimeoutUs());
    case TCommitResult::TargetExists:
        SendError(errFileExists, "File already exists");
        break;
    case TCommitResult::WriteFailed:
        SendError(errDiskFull, text);
        break;
    case TCommitResult::Refused:
        SendError(errAccessViolation, text);
        break;
    }
    End(tsFailed);
}

void TUploadSession::WriteFailed(std::string_view text) {
    BeginEvent();
    if (ended_)
        return;
    SendError(errDiskFull, text);
    End(tsFailed);
}

void TUploadSession::Timer(std::uint64_t nowUs) {
    BeginEvent();
    if (closed_ || deadlineUs_ == 0 || nowUs < deadlineUs_)
        return;
    if (lingering_)
        return Close();
    if (ended_ || committing_)
        return;
    if (!RetryAllowed())
        return End(tsTimedOut);
    // After silence the last acknowledgement is repeated.
    ArmDeadline(nowUs);
    RepeatAcknowledgement();
}

void TUploadSession::AcknowledgeGap() {
    // The block before this one was lost (or is late): naming the last block held in order at once
    // makes the client re-send the window from there, instead of both sides waiting out a time-out.
    // Once per position, so the rest of a window beyond the same gap draws nothing more.
    if (gapAckedFor_ == lastWritten_)
        return;
    gapAckedFor_ = lastWritten_;
    RepeatAcknowledgement();
}

void TUploadSession::RepeatAcknowledgement() {
    // Before any block arrived that is the OACK when options were negotiated (a bare ACK 0 would tell
    // the client its options were refused).
    if (lastWritten_ == 0 && negotiated_.HasAny())
        SendOAck();
    else
        SendAck(lastWritten_);
    lastAcked_ = lastWritten_;
}

void TUploadSession::Cancel() {
    BeginEvent();
    if (lingering_)
        return Close();
    if (!ended_)
        EndCancelled();
}

void TUploadSession::AnswerRepeatedFinalBlock(std::string_view packet) {
    std::uint16_t wire = 0;
    std::string_view payload;
    if (ParseDataPacket(packet, wire, payload) && wire == WireBlock(lastWritten_))
        SendAck(lastWritten_);
}

} // namespace tarnvale
