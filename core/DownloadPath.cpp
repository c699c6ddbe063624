// The read-request side of a transfer: the client downloads the file at the resolved path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "core/Packet.h"
#include "core/Transfer.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// Datagrams sent back to back must not overflow the client's receive buffer (about 200 KiB by
// default on Linux), or the client waits for blocks that were dropped until one side times out. A
// window of large blocks therefore goes out in bursts of at most this many bytes, spaced by a pause
// in which the client drains them; smaller windows go out in one burst. The pause starts short and
// doubles whenever a window's tail had to be probed for or re-sent, as a congestion-aware sender
// backs off; it shrinks again by an eighth with every clean window, slowly, so that one lucky
// window does not bring the overrun straight back.
constexpr std::size_t BurstBytes = 128 * 1024;
constexpr long MinBurstPauseNs = 100 * 1000;
constexpr long MaxBurstPauseNs = 20 * 1000 * 1000;
// A probe comes no earlier than this after a window, whatever the measured round trip: below it,
// a client that is merely scheduled late (or a busy host) would be sent data it already has. Each
// probe that comes too early stretches the next one's delay, and each window answered in time
// gives a round trip to weigh the next against, so a slow client is probed rarely and only at
// first.
constexpr std::uint64_t MinProbeDelayUs = 5 * 1000;
constexpr int MaxProbeBackoff = 16;

void Pause(long nanoseconds) {
    timespec pause{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
}

} // namespace

bool TTFTPTransfer::OpenForRead() {
    std::string relative;
    UniqueFd file;
    // Resolved beneath the root: a link leading out of it is as good as no file (EXDEV).
    // O_NONBLOCK keeps a FIFO planted below the root from blocking the open forever.
    if (ResolveBelowRoot(relative))
        file = root_->OpenFile(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        const int error = errno;
        failureText_ = error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP
                           ? Translate("File not found")
                           : Format("Unable to open file \"%s\": %s", filename_, SystemErrorText(error));
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Only regular files are served: a directory or a device has no size to announce or end.
        failureText_ = Translate("File not found");
        return false;
    }
    fileSize_ = info.st_size;
    stats_.FileSize = fileSize_;
    file_ = std::move(file);
    return true;
}

bool TTFTPTransfer::ReadBlocks(std::uint32_t first, std::size_t count, std::size_t& length) {
    length = 0;
    if (!file_) {
        failureText_ = "Stream read error";
        return false;
    }
    const std::int64_t offset = static_cast<std::int64_t>(negotiated_.BlockSize) * (first - 1);
    if (offset >= fileSize_)
        return true; // the empty final block of a file that is a whole number of blocks
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count) * negotiated_.BlockSize, fileSize_ - offset));
    if (blockData_.size() < wanted)
        blockData_.resize(wanted);
    while (length < wanted) {
        const ssize_t got = ::pread(file_.Get(), blockData_.data() + length, wanted - length,
                                    offset + static_cast<std::int64_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The file shrank while it was being sent.
            failureText_ = "Stream read error";
            return false;
        }
        length += static_cast<std::size_t>(got);
    }
    return true;
}

bool TTFTPTransfer::SendWindow(std::uint32_t first, std::uint32_t& last, std::uint32_t& finalBlock,
                               bool isResend) {
    const std::size_t blockSize = negotiated_.BlockSize;
    const std::size_t burst = std::max<std::size_t>(1, BurstBytes / (DataHeaderSize + blockSize));
    for (std::uint32_t block = first; block <= last;) {
        if (block != first)
            Pause(burstPauseNs_);
        if (StopRequested())
            return true; // the caller notices the stop at its next wait
        const std::size_t count = std::min<std::size_t>(burst, static_cast<std::size_t>(last - block) + 1);
        // One read for the whole burst: the blocks are contiguous in the file.
        std::size_t bytes = 0;
        if (!ReadBlocks(block, count, bytes)) {
            SendError(0, failureText_);
            stats_.State = tsFailed;
            return false;
        }
        if (blockHeaders_.size() < count * DataHeaderSize)
            blockHeaders_.resize(count * DataHeaderSize);
        datagrams_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t number = block + static_cast<std::uint32_t>(i);
            const std::size_t start = i * blockSize;
            const std::size_t length = start >= bytes ? 0 : std::min(blockSize, bytes - start);
            char* header = blockHeaders_.data() + i * DataHeaderSize;
            WriteDataHeader(header, WireBlock(number));
            datagrams_.push_back({std::string_view(header, DataHeaderSize),
                                  std::string_view(blockData_.data() + start, length)});
            stats_.BytesTransferred =
                static_cast<std::int64_t>(blockSize) * (number - 1) + static_cast<std::int64_t>(length);
            if (length < blockSize) {
                // A short block is the last one: nothing after it belongs to the file.
                finalBlock = last = number;
                break;
            }
        }
        if (!socket_.SendDatagrams(datagrams_.data(), datagrams_.size()) && !isResend) {
            failureText_ = socket_.LastErrorText();
            stats_.State = tsFailed;
            return false;
        }
        block += static_cast<std::uint32_t>(datagrams_.size());
    }
    return true;
}

bool TTFTPTransfer::NegotiateDownload() {
    ApplyRequestedOptions();
    if (requested_.HasTransferSize) {
        negotiated_.TransferSize = fileSize_;
        negotiated_.HasTransferSize = true;
    }
    const std::uint64_t sentUs = MonotonicUs();
    if (!SendOAck()) {
        stats_.State = tsFailed;
        return false;
    }
    auto ackOfOptions = [](std::string_view packet) {
        std::uint16_t block = 0;
        return ParseAckPacket(packet, block) && block == 0 ? TVerdict::Accept : TVerdict::Ignore;
    };
    const TExchange result = Exchange(
        ackOfOptions,
        [this] {
            SendOAck();
            return true;
        },
        true);
    if (result == TExchange::TimedOut || result == TExchange::Failed) {
        SendError(0, "Option negotiation timeout");
        stats_.State = tsFailed;
        return false;
    }
    if (result == TExchange::PeerError) {
        EndByClientAfterOAck();
        return false;
    }
    // The first round trip measured: until a window has been timed, the probe of a paced window
    // is weighed against it.
    if (result == TExchange::Accepted && retryCounter_ == 0)
        RecordWindowRtt(MonotonicUs() - sentUs, false);
    return Settle(result);
}

void TTFTPTransfer::RecordWindowRtt(std::uint64_t sampleUs, bool ofWindow) {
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

int TTFTPTransfer::ProbeDelayMs() const {
    // Only an answer overdue against the measured round trip is probed for: twice the usual round
    // trip plus four deviations, stretched after each probe that an ACK answered (the probe may
    // have been early), and always far below the time-out. Without a measurement there is no probe.
    if (smoothedWindowRttUs_ == 0)
        return -1;
    const std::uint64_t expectedUs = 2 * smoothedWindowRttUs_ + 4 * windowRttDeviationUs_;
    const std::uint64_t delayUs = std::max(MinProbeDelayUs, expectedUs) * static_cast<std::uint64_t>(probeBackoff_);
    const std::uint64_t delayMs = (delayUs + 999) / 1000;
    return static_cast<int>(std::min<std::uint64_t>(delayMs, static_cast<std::uint64_t>(TimeoutMs() / 2)));
}

void TTFTPTransfer::AdaptPacing(bool wholeWindowAcknowledged, bool probed, bool timedOut,
                                std::uint64_t sampleUs) {
    if (wholeWindowAcknowledged && !probed && !timedOut) {
        RecordWindowRtt(sampleUs, true);
        burstPauseNs_ = std::max(MinBurstPauseNs, burstPauseNs_ - burstPauseNs_ / 8);
        probeBackoff_ = 1;
        return;
    }
    // A window that needed a probe or a time-out may have overrun the client, which then waits in
    // silence: give it more time to drain each burst (a time-out has doubled the pause already,
    // before its re-send). A block lost inside the window costs nothing of the kind, as the
    // client's ACK of what it has moves the window at once. The round trip of such a window is not
    // sampled, as its ACK may answer the probe or the re-sent window; but a probe answered by the
    // ACK of the whole window may have come before a late ACK: the next one waits longer.
    if (probed && !timedOut)
        burstPauseNs_ = std::min(MaxBurstPauseNs, 2 * burstPauseNs_);
    // An ACK short of the window's end after a probe shows a loss the probe was right to uncover.
    if (timedOut || (probed && wholeWindowAcknowledged))
        probeBackoff_ = std::min(MaxProbeBackoff, 2 * probeBackoff_);
}

void TTFTPTransfer::RunDownload() {
    if (!OpenForRead()) {
        SendError(1, failureText_);
        stats_.State = tsFailed;
        return;
    }
    if (requested_.HasAny() && !NegotiateDownload())
        return;
    const std::uint64_t blockCount = static_cast<std::uint64_t>(fileSize_) / negotiated_.BlockSize + 1;
    if (blockCount > UINT32_MAX) {
        SendError(0, "File too large");
        stats_.State = tsFailed;
        return;
    }
    stats_.State = tsTransferring;
    std::uint32_t finalBlock = static_cast<std::uint32_t>(blockCount);
    std::uint32_t base = 1; // the first block not yet acknowledged
    while (base <= finalBlock) {
        if (StopRequested())
            return EndCancelled();
        std::uint32_t end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(finalBlock, std::uint64_t{base} + negotiated_.WindowSize - 1));
        if (!SendWindow(base, end, finalBlock, false))
            return;
        const std::uint64_t sentUs = MonotonicUs();
        const std::uint32_t retriesBefore = retryCounter_;
        bool probed = false;
        currentBlock_ = end;
        ReportProgress();
        // An ACK inside the window moves the base just past it; an older ACK is a duplicate and is
        // ignored, so that duplicates never double the traffic (only a time-out re-sends).
        auto ackInWindow = [&](std::string_view packet) {
            std::uint16_t wire = 0;
            if (!ParseAckPacket(packet, wire))
                return TVerdict::Ignore;
            const std::uint32_t acknowledged = ExtendBlockNumber(wire, base - 1);
            if (acknowledged < base || acknowledged > end)
                return TVerdict::Ignore;
            base = acknowledged + 1;
            return TVerdict::Accept;
        };
        auto resendWindow = [&] {
            burstPauseNs_ = std::min(MaxBurstPauseNs, 2 * burstPauseNs_);
            return SendWindow(base, end, finalBlock, true);
        };
        // A window larger than one burst can still overrun a slow client, which then waits for the lost
        // tail in silence. Re-sending the window's last block soon after the answer is overdue makes it
        // acknowledge what it has (a block out of sequence is answered with the last one received in
        // order), instead of both sides waiting out a full time-out.
        std::uint32_t probeBlock = end;
        auto probeTail = [&] {
            probed = true;
            SendWindow(probeBlock, probeBlock, finalBlock, true);
        };
        const TProbe probe{probeTail, ProbeDelayMs()};
        const bool paced =
            (std::uint64_t{end - base} + 1) * (DataHeaderSize + negotiated_.BlockSize) > BurstBytes;
        if (!Settle(Exchange(ackInWindow, resendWindow, false, paced && probe.AfterMs >= 0 ? &probe : nullptr)))
            return;
        if (paced)
            AdaptPacing(base > end, probed, retryCounter_ != retriesBefore, MonotonicUs() - sentUs);
    }
    CloseFile();
    stats_.State = tsCompleted;
}

} // namespace tarnvale
