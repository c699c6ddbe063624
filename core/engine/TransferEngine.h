#pragma once
// The event loops that run every transfer: a few threads (one per CPU by default), each owning the
// endpoints of its transfers. A loop waits for readiness with epoll, keeps the transfers' deadlines
// in a heap and is woken through an eventfd for new transfers, cancels and its stop. No thread runs
// per transfer, and nothing is allocated per packet.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/FunctionRef.h"
#include "common/base/Thread.h"
#include "common/base/UniqueFd.h"
#include "core/engine/FileWorkers.h"

struct epoll_event;

namespace tarnvale {

class TTransferLoop;

// What a loop asks of a transfer it runs. Every call but the first (Attach, on the thread that hands
// the transfer over) runs on the loop's thread; Released is the last touch of the transfer.
class TLoopTransfer {
public:
    // The loop's eventfd, for a cancel from another thread.
    virtual void Attach(int wakeFd) = 0;
    // The endpoint the loop waits on.
    virtual int Handle() const = 0;
    // key names the transfer on its loop (file operations come back by it).
    virtual void Begin(TFileOpHost& loop, std::uint64_t key, std::uint64_t nowUs) = 0;
    virtual void Readable(std::uint64_t nowUs) = 0;
    // Called at or after DeadlineUs.
    virtual void TimerFired(std::uint64_t nowUs) = 0;
    // A stop was asked for (StopRequested), or the loop itself ends.
    virtual bool StopRequested() const = 0;
    virtual void CancelNow(std::uint64_t nowUs) = 0;
    virtual void FileDone(std::uint64_t nowUs, TFileOp& op) = 0;
    // The time TimerFired is due; 0 for none.
    virtual std::uint64_t DeadlineUs() const = 0;
    // Nothing more to do: the loop lets the transfer go.
    virtual bool Closed() const = 0;
    // Ends the transfer as failed, whatever its state; nothing raised inside a step leaves the loop.
    virtual void Fail(const char* text) = 0;
    virtual void Released() = 0;

protected:
    ~TLoopTransfer() = default;
};

// Something besides transfers that a loop watches: a listening endpoint. Its calls run on the loop.
class TLoopWatch {
public:
    virtual ~TLoopWatch() = default;
    // Its descriptor is readable.
    virtual void Readable() = 0;
    // At least once a second while it is watched.
    virtual void Tick() = 0;
};

class TTransferLoop final : public TFileOpHost {
public:
    // onReleased (may be empty) runs on the loop's thread after each transfer's last touch. The
    // transfers' file operations run on workers.
    TTransferLoop(const std::function<void()>& onReleased, TFileWorkers& workers)
        : onReleased_(onReleased), workers_(workers) {}
    TTransferLoop(const TTransferLoop&) = delete;
    TTransferLoop& operator=(const TTransferLoop&) = delete;
    // Cancels what still runs on the loop and ends its thread.
    ~TTransferLoop();

    bool Start(std::string& error);
    // Hands a transfer to the loop, which begins it on its own thread.
    void Add(TLoopTransfer& transfer);
    // Makes the loop look at its transfers' stop requests. Safe from any thread.
    void Wake();
    // Begins a transfer on this loop at once; only on the loop's own thread.
    void BeginHere(TLoopTransfer& transfer);
    // Takes what is queued for those of the given transfers that run on this loop, as if they had
    // been reported readable now; a transfer that ends is let go at once. Only on the loop's own
    // thread; transfers of other loops are left alone (they need not exist any more).
    void ReadQueuedNow(const std::vector<const TLoopTransfer*>& transfers);
    // Watches a descriptor for readability until Unwatch. Both return once the loop has done it, so
    // that after Unwatch nothing of the watch is touched any more. Safe from any thread; false with
    // a message when epoll refused.
    bool Watch(int fd, TLoopWatch& watch, std::string& error);
    void Unwatch(TLoopWatch& watch);
    // The loop whose thread calls this; null on any other thread.
    static TTransferLoop* Current();
    // Runs the operation's work on a file worker; the transfer gets it back on this loop (FileDone),
    // unless it has been let go by then. Only on the loop's own thread.
    void SubmitFileOp(std::uint64_t key, std::shared_ptr<TFileOp> op) override;
    void ReleaseFileOp(std::shared_ptr<TFileOp> op) override { workers_.Release(std::move(op)); }
    // Runs work on a file worker, then done on this loop's thread, unless the loop has ended by
    // then; for what a watch must not do on the loop (look at the file system). Only on the loop's
    // own thread; false, with nothing run, when no worker could take the work. work must touch
    // nothing but what it holds: a worker stuck in a hung file system may outlive everything else.
    bool SubmitWork(std::function<void(TFileOp&)> work, std::function<void()> done);
    // The monotonic time in microseconds at which the loop last went round. A loop turns at least
    // every HeartbeatUs, idle or not; an older time means it is stuck.
    TFileWorkers& FileWorkers() { return workers_; }
    std::uint64_t TurnedUs() const { return turnedUs_.load(std::memory_order_relaxed); }

    static constexpr std::uint64_t HeartbeatUs = 1000 * 1000;

private:
    static constexpr std::uint64_t WatchKeys = std::uint64_t{1} << 62;
    static constexpr std::uint64_t WorkKeys = std::uint64_t{1} << 61;

    struct TTimer {
        std::uint64_t DeadlineUs;
        std::uint64_t Key;
        bool operator>(const TTimer& other) const { return DeadlineUs > other.DeadlineUs; }
    };

    void Run();
    // Runs task on the loop's thread and returns when it has run.
    void RunOnLoop(const std::function<void()>& task);
    void RunTasks();
    void TickWatches(std::uint64_t nowUs);
    void TakeInbox();
    void DeliverFileOps(std::uint64_t nowUs);
    // Hands a delivery's operation to a worker, which posts it back into the mailbox when done.
    bool Dispatch(TLoopMailbox::TDelivery delivery);
    struct TEntry {
        TLoopTransfer* Transfer = nullptr;
        std::uint64_t Key = 0;
        std::uint64_t ScheduledUs = 0; // the deadline the heap holds for it; 0 for none
        bool StopHandled = false;
    };

    void Begin(TLoopTransfer& transfer, std::uint64_t nowUs);
    void FireTimers(std::uint64_t nowUs);
    void HandleStops(std::uint64_t nowUs);
    // After every event of a transfer: its new deadline is scheduled, or its end released.
    void Settle(TEntry& entry);
    void Release(TEntry& entry);
    // Waits for readiness until the earliest deadline; false when waiting failed.
    int Wait(::epoll_event* events, int capacity);
    // Runs one step of a transfer; nothing raised leaves it, the transfer fails instead.
    static void Guarded(TLoopTransfer& transfer, FunctionRef<void()> step);

    const std::function<void()>& onReleased_;
    TFileWorkers& workers_;
    UniqueFd epoll_;
    // Wakes the loop for new transfers, tasks, stops and finished file operations; shared with the
    // workers, which may outlive the loop.
    std::shared_ptr<TLoopMailbox> mailbox_ = std::make_shared<TLoopMailbox>();
    std::atomic<std::uint64_t> turnedUs_{0};
    TThread thread_;
    std::mutex lock_;
    std::vector<TLoopTransfer*> inbox_; // guarded by lock_
    // Tasks for the loop's thread, each with the flag its caller waits on; guarded by lock_.
    struct TTask {
        const std::function<void()>* Run;
        bool* Done;
    };
    std::vector<TTask> tasks_;
    std::condition_variable taskDone_;
    bool stopping_ = false;              // guarded by lock_
    bool exited_ = false;                // the loop no longer runs tasks; guarded by lock_
    // The loop thread's own: its transfers by key, and their deadlines (an entry whose deadline is
    // no longer the transfer's is stale and skipped).
    std::unordered_map<std::uint64_t, TEntry> transfers_;
    std::vector<TTimer> timers_; // a min-heap
    std::vector<std::uint64_t> scratch_;
    std::vector<TLoopWatch*> scratchWatches_;
    std::uint64_t nextKey_ = 1;
    // Watched descriptors by key (keys from WatchKeys up, apart from the transfers').
    std::unordered_map<std::uint64_t, std::pair<int, TLoopWatch*>> watches_;
    std::uint64_t nextWatchKey_ = WatchKeys;
    // What runs once submitted work is back, by its key (from WorkKeys up).
    std::unordered_map<std::uint64_t, std::function<void()>> workDone_;
    std::uint64_t nextWorkKey_ = WorkKeys;
    std::uint64_t nextTickUs_ = 0;
    bool precise_ = true; // epoll_pwait2 is available
};

class TTransferEngine {
public:
    // loops 0: one per CPU. onReleased runs on a loop's thread each time a transfer has been let go,
    // so that an owner waiting for its transfers to end need not poll; it must not touch the transfer.
    explicit TTransferEngine(std::size_t loops = 0, std::function<void()> onReleased = {});
    TTransferEngine(const TTransferEngine&) = delete;
    TTransferEngine& operator=(const TTransferEngine&) = delete;

    // Runs the transfer on one of the loops; false with a message when no loop could be started.
    // Called on one of this engine's loops (a request taken there), the transfer begins on that loop
    // at once: no hand-over to another thread.
    bool Run(TLoopTransfer& transfer, std::string& error);
    // Picks the next loop in turn for a watch; null when no loop could be started.
    TTransferLoop* NextLoop(std::string& error);
    // The engine of transfers started without one of their own.
    static TTransferEngine& Shared();
    // True when every loop has gone round within the last maxAgeUs: none is stuck.
    bool TurnedWithin(std::uint64_t maxAgeUs);

private:
    bool StartLoops(std::string& error);
    bool Owns(const TTransferLoop& loop);

    const std::size_t loopCount_;
    // Before the loops, which call it until they are gone.
    const std::function<void()> onReleased_;
    // Before the loops: a loop that ends hands its transfers' files to the workers to be closed.
    TFileWorkers workers_;
    std::mutex lock_;
    std::vector<std::unique_ptr<TTransferLoop>> loops_;
    std::atomic<std::size_t> next_{0};
};

} // namespace tarnvale
