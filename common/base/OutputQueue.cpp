#include "common/base/OutputQueue.h"

#include <utility>

namespace tarnvale {

namespace {

constexpr std::size_t WriterStackSize = 256 * 1024;
constexpr std::size_t MaxKeptBufferBytes = 256 * 1024;
// After each write the writer lets texts gather this long before it writes again: a busy server's
// lines then cost one wake-up of the writer per pause instead of one per line, while a line after a
// quiet spell is still written at once.
constexpr std::chrono::milliseconds GatherPause{5};

} // namespace

TOutputQueue::TOutputQueue(TWriter writer, TDropReport dropReport, TLimits limits)
    : writer_(std::move(writer)), dropReport_(std::move(dropReport)), limits_(limits) {}

TOutputQueue::~TOutputQueue() {
    Close();
}

bool TOutputQueue::Start(std::string& error) {
    std::lock_guard guard(mutex_);
    if (running_ || closed_)
        return running_;
    if (!thread_.Start([this] { WriterLoop(); }, WriterStackSize, error))
        return false;
    running_ = true;
    return true;
}

bool TOutputQueue::Fits(std::size_t texts, std::size_t bytes) const {
    return queuedTexts_ + texts <= limits_.MaxTexts && queued_.size() + bytes <= limits_.MaxBytes;
}

void TOutputQueue::Enqueue(std::string_view text) {
    queued_ += text;
    ++queuedTexts_;
}

bool TOutputQueue::Push(std::string_view text) {
    std::unique_lock lock(mutex_);
    if (closed_ || closing_) {
        ++droppedTotal_;
        return false;
    }
    if (text.empty())
        return true;
    if (!running_) {
        // No writer thread: write in the caller, one text at a time.
        writer_(text, abandon_);
        return true;
    }
    std::string report;
    if (unreported_ > 0 && dropReport_)
        report = dropReport_(unreported_);
    const std::size_t count = report.empty() ? 1 : 2;
    if (!Fits(count, text.size() + report.size())) {
        ++unreported_;
        ++droppedTotal_;
        return false;
    }
    if (!report.empty())
        Enqueue(report);
    unreported_ = 0;
    Enqueue(text);
    const bool wake = writerIdle_;
    lock.unlock();
    if (wake)
        changed_.notify_all();
    return true;
}

void TOutputQueue::WriterLoop() {
    // Everything queued is taken at once: a busy server makes few large writes, not many small ones,
    // and what the writer holds is bounded by the queue's byte limit.
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        writerIdle_ = true;
        changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
        writerIdle_ = false;
        if (queued_.empty() || abandon_.load())
            break; // closing with nothing left, or told to give up
        batch.clear();
        batch.swap(queued_);
        queuedTexts_ = 0;
        writing_ = true;
        lock.unlock();
        writer_(batch, abandon_);
        // A burst's buffer is not kept for the quiet that follows it.
        if (batch.capacity() > MaxKeptBufferBytes)
            std::string().swap(batch);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
        // Texts pushed meanwhile do not wake the writer (it is not idle); Close does.
        changed_.wait_for(lock, GatherPause, [this] { return closing_; });
    }
}

void TOutputQueue::Close(std::chrono::milliseconds drainTime) {
    {
        std::unique_lock lock(mutex_);
        if (closed_ || closing_)
            return;
        if (!running_) {
            closed_ = true;
            return;
        }
        // Dropped texts not yet reported get their report now, since nothing else will follow.
        if (unreported_ > 0 && dropReport_) {
            Enqueue(dropReport_(unreported_));
            unreported_ = 0;
        }
        closing_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, drainTime, [this] { return queued_.empty() && !writing_; })) {
            abandon_.store(true);
            droppedTotal_ += queuedTexts_;
            queued_.clear();
            queuedTexts_ = 0;
        }
    }
    changed_.notify_all();
    thread_.Join();
    std::lock_guard guard(mutex_);
    running_ = false;
    closed_ = true;
}

bool TOutputQueue::WaitUntilWritten(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return queued_.empty() && !writing_; });
}

std::uint64_t TOutputQueue::DroppedTotal() const {
    return droppedTotal_.load(std::memory_order_relaxed);
}

} // namespace tarnvale
