// The write-request side of a transfer: the client uploads a file, stored at the resolved path only
// once it is complete.

#include <algorithm>
#include <cerrno>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "core/Packet.h"
#include "core/Transfer.h"
#include "lang/Lang.h"

namespace tarnvale {

bool TTFTPTransfer::StartUpload() {
    std::string relative;
    TUploadFile::TOpen opened = TUploadFile::TOpen::Failed;
    if (ResolveBelowRoot(relative))
        opened = upload_.Open(root_, relative, static_cast<std::uint32_t>(id_), settings_.FileConflictMode,
                              failureText_);
    else
        failureText_ = Format("Unable to create file \"%s\": %s", filename_, SystemErrorText(errno));
    if (opened != TUploadFile::TOpen::Opened) {
        if (opened == TUploadFile::TOpen::TargetExists) {
            failureText_ = Translate("File already exists");
            SendError(6, "File already exists");
        } else {
            // Refused: failureText_ is the standard text of the access violation.
            SendError(2, failureText_);
        }
        stats_.State = tsFailed;
        return false;
    }
    if (requested_.HasTransferSize)
        stats_.FileSize = requested_.TransferSize;
    bool sent;
    if (requested_.HasAny()) {
        ApplyRequestedOptions();
        sent = SendOAck(); // the client's DATA block 1 acknowledges it
    } else {
        sent = SendAck(0);
    }
    if (!sent) {
        stats_.State = tsFailed;
        return false;
    }
    stats_.State = tsTransferring;
    return true;
}

bool TTFTPTransfer::ExceedsSizeLimit() const {
    // Enforced on what actually arrives, whatever size the client announced.
    return settings_.MaxFileSizeMB > 0 &&
           stats_.BytesTransferred > static_cast<std::int64_t>(settings_.MaxFileSizeMB) * 1048576;
}

bool TTFTPTransfer::WriteInOrder(std::string_view payload) {
    if (!upload_.Write(payload, failureText_)) {
        SendError(3, failureText_);
        stats_.State = tsFailed;
        return false;
    }
    currentBlock_ = nextExpected_;
    stats_.BytesTransferred = static_cast<std::int64_t>(negotiated_.BlockSize) * (nextExpected_ - 1) +
                              static_cast<std::int64_t>(payload.size());
    if (ExceedsSizeLimit()) {
        SendError(3, "File size limit exceeded");
        upload_.Discard();
        stats_.State = tsFailed;
        return false;
    }
    uploadDone_ = payload.size() < negotiated_.BlockSize;
    lastWritten_ = nextExpected_++;
    return true;
}

void TTFTPTransfer::StoreBlock(std::uint32_t block, std::string_view payload) {
    if (ring_.empty())
        ring_.resize(RingSize);
    TBufferedBlock& slot = ring_[block % RingSize];
    slot.BlockNumber = block;
    slot.Data.assign(payload);
    slot.Valid = true;
}

bool TTFTPTransfer::FlushRing() {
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

bool TTFTPTransfer::AcknowledgeProgress() {
    // In lock-step every block is acknowledged; with a window, its end (or the final block) is.
    if (lastWritten_ - lastAcked_ < negotiated_.WindowSize && !uploadDone_)
        return true;
    if (uploadDone_) {
        FinishUpload();
        return false;
    }
    SendAck(lastWritten_);
    lastAcked_ = lastWritten_;
    ReportProgress();
    return true;
}

TTFTPTransfer::TVerdict TTFTPTransfer::TakeDataPacket(std::string_view packet) {
    std::uint16_t wire = 0;
    std::string_view payload;
    if (!ParseDataPacket(packet, wire, payload) || payload.size() > negotiated_.BlockSize)
        return TVerdict::Ignore;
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
        return TVerdict::Ignore;
    }
    if (block != nextExpected_ && negotiated_.WindowSize <= 1) {
        // In lock-step nothing but the next block can be in flight: a later one is stray (spoofed,
        // or from a client that went its own way) and must neither count as progress nor keep the
        // transfer alive. The client is told, once per position, where the transfer stands.
        if (reAckedFor_ != lastAcked_) {
            RepeatAcknowledgement();
            reAckedFor_ = lastAcked_;
        }
        return TVerdict::Ignore;
    }
    if (block >= nextExpected_ + RingSize)
        return TVerdict::Ignore;
    if (block != nextExpected_) {
        // Kept for when the gap is filled, but not an answer: only the next block in order is
        // progress, so blocks beyond a gap that never fills cannot keep the transfer alive.
        StoreBlock(block, payload);
        return TVerdict::Ignore;
    }
    if (!WriteInOrder(payload) || !FlushRing())
        return TVerdict::Abort;
    if (!AcknowledgeProgress())
        return uploadDone_ && stats_.State == tsCompleted ? TVerdict::Accept : TVerdict::Abort;
    return TVerdict::Accept;
}

void TTFTPTransfer::FinishUpload() {
    switch (upload_.Commit(settings_.FileConflictMode, failureText_)) {
    case TUploadFile::TCommit::Committed:
        // Acknowledged only now that the file is in place.
        SendAck(lastWritten_);
        lastAcked_ = lastWritten_;
        stats_.State = tsCompleted;
        dallyPending_ = true;
        return;
    case TUploadFile::TCommit::TargetExists:
        failureText_ = Translate("File already exists");
        SendError(6, "File already exists");
        break;
    case TUploadFile::TCommit::WriteFailed:
        SendError(3, failureText_);
        break;
    case TUploadFile::TCommit::Refused:
    case TUploadFile::TCommit::Failed:
        SendError(2, failureText_);
        break;
    }
    stats_.State = tsFailed;
}

void TTFTPTransfer::RunUpload() {
    if (!StartUpload())
        return;
    // After silence the last acknowledgement is repeated.
    auto resendAcknowledgement = [&] {
        RepeatAcknowledgement();
        return true;
    };
    auto takeData = [&](std::string_view packet) { return TakeDataPacket(packet); };
    // A step that ends the upload (the final block, a write failure) sets the state itself.
    while (stats_.State == tsTransferring) {
        const TExchange result = Exchange(takeData, resendAcknowledgement);
        if (result == TExchange::PeerError && requested_.HasAny() && !dataReceived_)
            return EndByClientAfterOAck();
        if (!Settle(result))
            return;
    }
}

void TTFTPTransfer::RepeatAcknowledgement() {
    // Before any block arrived that is the OACK when options were negotiated (a bare ACK 0 would tell
    // the client its options were refused).
    if (lastWritten_ == 0 && requested_.HasAny())
        SendOAck();
    else
        SendAck(lastWritten_);
    lastAcked_ = lastWritten_;
}

void TTFTPTransfer::Dally() {
    // The final ACK may be lost: answer a repeated final block for about one time-out, so the client
    // does not report a failure for a file that is stored. The time-out is the server's at most, as
    // the client's own may be minutes long and the thread is not free before the dally ends.
    const std::uint64_t deadline = MonotonicMs() + static_cast<std::uint64_t>(TimeoutMs());
    for (;;) {
        std::string_view packet;
        if (AwaitClientPacket(deadline, packet) != TWait::Packet)
            return;
        std::uint16_t wire = 0;
        std::string_view payload;
        if (ParseDataPacket(packet, wire, payload) && wire == WireBlock(lastWritten_)) {
            BuildAckPacket(sendBuffer_, wire);
            SendPacket(sendBuffer_);
        }
    }
}

} // namespace tarnvale
