#pragma once
// A bounded queue of output text with a writer thread of its own, so that a slow or stalled
// destination (a pipe nobody reads, a stopped terminal, a hung disk) never blocks the threads that
// produce the text: they only queue it, and when the queue is full the text is dropped and counted.
// The next text that fits is preceded by a report of how many were lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/Thread.h"

namespace tarnvale {

class TOutputQueue {
public:
    // Writes queued text (one or more whole lines) to the destination. `abandon` turns true when the
    // owner stops waiting at shutdown: a writer that waits for its destination must then return.
    using TWriter = std::function<void(std::string_view text, const std::atomic<bool>& abandon)>;
    // The line (with its line end) that reports `count` dropped texts; composed when it is queued.
    using TDropReport = std::function<std::string(std::uint64_t count)>;

    struct TLimits {
        std::size_t MaxTexts = 4096;
        std::size_t MaxBytes = 1024 * 1024;
    };

    TOutputQueue(TWriter writer, TDropReport dropReport, TLimits limits);
    ~TOutputQueue(); // Close with the default drain time

    TOutputQueue(const TOutputQueue&) = delete;
    TOutputQueue& operator=(const TOutputQueue&) = delete;

    // Starts the writer thread. Until it runs, and when it cannot be started, Push writes at once.
    bool Start(std::string& error);
    // Queues a copy of the text for the writer; false when it was dropped because the queue is full or
    // closed.
    bool Push(std::string_view text);
    // Waits up to `drainTime` for the queued text to be written, then stops the writer and discards
    // whatever is still queued. Later pushes are dropped.
    void Close(std::chrono::milliseconds drainTime = DefaultDrainTime);
    // Waits until everything queued before the call has been written; false when the time ran out.
    bool WaitUntilWritten(std::chrono::milliseconds timeout);

    // Texts dropped since the start, reported or not.
    std::uint64_t DroppedTotal() const;

    // Long enough for any healthy reader to take the last lines at shutdown, short enough that a
    // stalled one does not hold up the exit noticeably.
    static constexpr std::chrono::milliseconds DefaultDrainTime{1000};

private:
    void WriterLoop();
    bool Fits(std::size_t texts, std::size_t bytes) const;
    void Enqueue(std::string_view text);

    TWriter writer_;
    TDropReport dropReport_;
    TLimits limits_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The queued texts, one after another: a push appends to it and the writer swaps it with the
    // buffer it has written, so that neither allocates once both have grown to the usual size.
    std::string queued_;
    std::size_t queuedTexts_ = 0;
    bool writing_ = false; // the writer holds texts taken from the queue
    bool writerIdle_ = false; // the writer waits for texts: a push must wake it
    bool running_ = false; // the writer thread runs
    bool closing_ = false;
    bool closed_ = false;
    std::uint64_t unreported_ = 0;
    // Written under mutex_; read without it, so that a reader never waits for a writer.
    std::atomic<std::uint64_t> droppedTotal_{0};
    std::atomic<bool> abandon_{false};
    TThread thread_;
};

} // namespace tarnvale
