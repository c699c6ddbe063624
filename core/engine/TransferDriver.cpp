#include "core/engine/TransferDriver.h"

#include <cstddef>
#include <utility>

namespace tarnvale {

void TTransferFileOps::Attach(TFileOpHost& host, std::uint64_t key) {
    host_ = &host;
    key_ = key;
    file_ = std::make_shared<TTransferFile>();
}

std::shared_ptr<TFileOp> TTransferFileOps::New(TFileOpKind kind) const {
    auto op = std::make_shared<TFileOp>();
    op->Kind = kind;
    op->File = file_;
    return op;
}

void TTransferFileOps::Queue(std::shared_ptr<TFileOp> op) {
    if (!inFlight_ && nextQueued_ == queued_.size() && host_ != nullptr) {
        inFlight_ = std::move(op); // nothing ahead of it
        host_->SubmitFileOp(key_, inFlight_);
        return;
    }
    queued_.push_back(std::move(op));
    DispatchNext();
}

bool TTransferFileOps::Completed(TFileOp& op) {
    if (op.File == file_)
        op.File.reset(); // still the transfer's: dropping this reference closes nothing
    if (inFlight_.get() != &op)
        return false; // given up on when it took too long
    inFlight_.reset();
    return true;
}

void TTransferFileOps::DispatchNext() {
    if (inFlight_ || nextQueued_ == queued_.size() || host_ == nullptr)
        return;
    inFlight_ = std::move(queued_[nextQueued_++]);
    if (nextQueued_ == queued_.size()) {
        ClearQueued();
    } else if (nextQueued_ >= 32 && 2 * nextQueued_ >= queued_.size()) {
        // A queue that never quite empties (writes slower than the blocks come) must not keep
        // every operation's empty slot for the length of the transfer.
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(nextQueued_));
        nextQueued_ = 0;
    }
    host_->SubmitFileOp(key_, inFlight_);
}

void TTransferFileOps::ClearQueued() {
    queued_.clear();
    nextQueued_ = 0;
}

void TTransferFileOps::MarkUrgent() {
    if (inFlight_)
        inFlight_->Urgent.store(true);
    for (std::size_t i = nextQueued_; i < queued_.size(); ++i)
        queued_[i]->Urgent.store(true);
}

void TTransferFileOps::Abandon() {
    inFlight_.reset();
    ClearQueued();
}

void TTransferFileOps::Release() {
    ClearQueued();
    if (file_ && host_ != nullptr) {
        auto op = std::make_shared<TFileOp>();
        op->File = std::move(file_);
        host_->ReleaseFileOp(std::move(op));
    }
    file_.reset();
}

const std::string& TTransferDriver::KeptOldFileAs() const {
    static const std::string none;
    return none;
}

} // namespace tarnvale
