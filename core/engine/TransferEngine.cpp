#include "core/engine/TransferEngine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <functional>

#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"

namespace tarnvale {

namespace {

// The key of the loop's own eventfd in epoll; transfers' keys start at 1.
constexpr std::uint64_t WakeKey = 0;
constexpr int EventsPerWait = 64;
// The loop's frames are small; the callbacks it runs (logging, the pool's bookkeeping) are the
// deepest part.
constexpr std::size_t LoopStackSize = 1024 * 1024;
constexpr std::uint64_t TickIntervalUs = 1000 * 1000;

thread_local TTransferLoop* currentLoop = nullptr;

} // namespace

// ---- One loop ----

TTransferLoop::~TTransferLoop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    Wake();
    thread_.Join();
}

bool TTransferLoop::Start(std::string& error) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        error = SystemErrorText(errno);
        return false;
    }
    if (!mailbox_->Open(error))
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WakeKey;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, mailbox_->Fd(), &event) != 0) {
        error = SystemErrorText(errno);
        return false;
    }
    timers_.reserve(1024);
    turnedUs_.store(MonotonicUs(), std::memory_order_relaxed);
    return thread_.Start([this] { Run(); }, LoopStackSize, error);
}

void TTransferLoop::Add(TLoopTransfer& transfer) {
    transfer.Attach(mailbox_->Fd());
    {
        std::lock_guard guard(lock_);
        inbox_.push_back(&transfer);
    }
    Wake();
}

void TTransferLoop::Wake() {
    mailbox_->Wake();
}

int TTransferLoop::Wait(epoll_event* events, int capacity) {
    // An idle loop still turns once a heartbeat, so that a loop that does not is known to be stuck.
    const std::uint64_t now = MonotonicUs();
    std::uint64_t earliest = now + HeartbeatUs;
    if (!timers_.empty())
        earliest = std::min(earliest, timers_.front().DeadlineUs);
    if (!watches_.empty())
        earliest = std::min(earliest, nextTickUs_);
    const std::uint64_t waitUs = earliest > now ? earliest - now : 0;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(waitUs / 1000000);
    timeout.tv_nsec = static_cast<long>(waitUs % 1000000) * 1000;
    const timespec* until = &timeout;
    const int timeoutMs = static_cast<int>((waitUs + 999) / 1000);
    if (precise_) {
        // A probe of a window's tail on a fast link is due some milliseconds after the window; a wait
        // rounded up to whole milliseconds would add up to one to each.
        const int ready = ::epoll_pwait2(epoll_.Get(), events, capacity, until, nullptr);
        if (ready >= 0 || errno != ENOSYS)
            return ready;
        precise_ = false;
    }
    return ::epoll_wait(epoll_.Get(), events, capacity, timeoutMs);
}

TTransferLoop* TTransferLoop::Current() {
    return currentLoop;
}

void TTransferLoop::RunOnLoop(const std::function<void()>& task) {
    if (currentLoop == this)
        return task();
    bool done = false;
    std::unique_lock guard(lock_);
    if (exited_) {
        // No thread of the loop's any more: nothing else touches its state.
        guard.unlock();
        return task();
    }
    tasks_.push_back({&task, &done});
    guard.unlock();
    Wake();
    guard.lock();
    taskDone_.wait(guard, [&] { return done; });
}

void TTransferLoop::RunTasks() {
    std::vector<TTask> tasks;
    {
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
    }
    for (const TTask& task : tasks) {
        (*task.Run)();
        std::lock_guard guard(lock_);
        *task.Done = true;
    }
    if (!tasks.empty())
        taskDone_.notify_all();
}

bool TTransferLoop::Watch(int fd, TLoopWatch& watch, std::string& error) {
    bool added = false;
    RunOnLoop([&] {
        const std::uint64_t key = nextWatchKey_++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            error = SystemErrorText(errno);
            return;
        }
        watches_.emplace(key, std::make_pair(fd, &watch));
        if (watches_.size() == 1)
            nextTickUs_ = MonotonicUs() + TickIntervalUs;
        added = true;
    });
    return added;
}

void TTransferLoop::Unwatch(TLoopWatch& watch) {
    RunOnLoop([&] {
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->second.second == &watch) {
                ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.first, nullptr);
                watches_.erase(it);
                return;
            }
        }
    });
}

void TTransferLoop::TickWatches(std::uint64_t nowUs) {
    if (watches_.empty() || nowUs < nextTickUs_)
        return;
    nextTickUs_ = nowUs + TickIntervalUs;
    scratchWatches_.clear();
    for (const auto& [key, entry] : watches_)
        scratchWatches_.push_back(entry.second);
    for (TLoopWatch* watch : scratchWatches_)
        watch->Tick();
}

void TTransferLoop::BeginHere(TLoopTransfer& transfer) {
    transfer.Attach(mailbox_->Fd());
    Begin(transfer, MonotonicUs());
}

void TTransferLoop::ReadQueuedNow(const std::vector<const TLoopTransfer*>& transfers) {
    // Only this loop's own entries are touched, so a transfer named here that another loop has let
    // go (and its owner destroyed) is never reached.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, entry] : transfers_)
        if (std::find(transfers.begin(), transfers.end(), entry.Transfer) != transfers.end())
            keys.push_back(key);
    for (const std::uint64_t key : keys) {
        const auto found = transfers_.find(key);
        if (found == transfers_.end())
            continue;
        TEntry& entry = found->second;
        const std::uint64_t now = MonotonicUs();
        Guarded(*entry.Transfer, [&] { entry.Transfer->Readable(now); });
        Settle(entry);
    }
}

void TTransferLoop::Run() {
    currentLoop = this;
    epoll_event events[EventsPerWait];
    for (;;) {
        turnedUs_.store(MonotonicUs(), std::memory_order_relaxed);
        // Reads ahead that came back without waking the loop, before a timer could give up on one.
        if (mailbox_->HasPosts())
            DeliverFileOps(MonotonicUs());
        FireTimers(MonotonicUs());
        TickWatches(MonotonicUs());
        const int ready = Wait(events, EventsPerWait);
        if (ready < 0 && errno != EINTR)
            break; // a broken epoll descriptor: nothing can be served on this loop any more
        const std::uint64_t now = MonotonicUs();
        bool woken = false;
        for (int i = 0; i < std::max(ready, 0); ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == WakeKey) {
                woken = true;
                continue;
            }
            if (key >= WatchKeys) {
                // Unwatched earlier in this batch: no longer found.
                const auto watched = watches_.find(key);
                if (watched != watches_.end())
                    watched->second.second->Readable();
                continue;
            }
            // A transfer released earlier in this batch is no longer found.
            const auto found = transfers_.find(key);
            if (found == transfers_.end())
                continue;
            // A reference, not the iterator: a request taken here may add a transfer to the map.
            TEntry& entry = found->second;
            Guarded(*entry.Transfer, [&] { entry.Transfer->Readable(now); });
            Settle(entry);
        }
        if (!woken)
            continue;
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(mailbox_->Fd(), &count, sizeof count);
        DeliverFileOps(now);
        RunTasks();
        TakeInbox();
        HandleStops(now);
        std::lock_guard guard(lock_);
        if (stopping_ && inbox_.empty())
            break;
    }
    // Whatever still runs when the loop ends is cancelled: the client is told, the owner notified.
    {
        std::lock_guard guard(lock_);
        exited_ = true;
    }
    RunTasks();
    TakeInbox();
    DeliverFileOps(MonotonicUs());
    // File operations that finish from now on are not waited for: what they hold is dropped on
    // their worker.
    for (TLoopMailbox::TDelivery& delivery : mailbox_->Close())
        workers_.Release(std::move(delivery.Op));
    scratch_.clear();
    for (const auto& [key, entry] : transfers_)
        scratch_.push_back(key);
    for (const std::uint64_t key : scratch_) {
        TEntry& entry = transfers_.at(key);
        TLoopTransfer& transfer = *entry.Transfer;
        Guarded(transfer, [&] { transfer.CancelNow(MonotonicUs()); });
        if (!transfer.Closed())
            transfer.Fail("Transfer cancelled");
        Release(entry);
    }
}

bool TTransferLoop::Dispatch(TLoopMailbox::TDelivery delivery) {
    return workers_.Submit([mailbox = mailbox_, delivery = std::move(delivery)]() mutable {
        TFileOp& op = *delivery.Op;
        {
            // Held while it runs: an abandoned operation may still run when the file's next one does.
            std::shared_ptr<TTransferFile> file = op.File;
            std::unique_lock guard = file ? std::unique_lock(file->Lock) : std::unique_lock<std::mutex>();
            op.Work(op);
        }
        op.Work = nullptr;
        if (!mailbox->Post(std::move(delivery)))
            delivery.Op.reset(); // the loop has gone: dropped here, on the worker
    });
}

void TTransferLoop::SubmitFileOp(std::uint64_t key, std::shared_ptr<TFileOp> op) {
    op->StartedUs = MonotonicUs();
    const std::shared_ptr<TFileOp> kept = op;
    if (!Dispatch({key, std::move(op)})) {
        // No worker could be started: the transfer learns it at once, as a failed operation.
        kept->Work = nullptr;
        kept->Result = EAGAIN;
        kept->Error = "Stream write error";
        mailbox_->Post({key, kept});
    }
}

bool TTransferLoop::SubmitWork(std::function<void(TFileOp&)> work, std::function<void()> done) {
    auto op = std::make_shared<TFileOp>();
    op->StartedUs = MonotonicUs();
    op->Work = std::move(work);
    const std::uint64_t key = nextWorkKey_++;
    // Recorded first, though only this thread takes deliveries: the work may be back at once.
    workDone_.emplace(key, std::move(done));
    if (Dispatch({key, std::move(op)}))
        return true;
    workDone_.erase(key);
    return false;
}

void TTransferLoop::DeliverFileOps(std::uint64_t nowUs) {
    for (TLoopMailbox::TDelivery& delivery : mailbox_->Take()) {
        const auto found = transfers_.find(delivery.Key);
        if (found != transfers_.end()) {
            TEntry& entry = found->second;
            Guarded(*entry.Transfer, [&] { entry.Transfer->FileDone(nowUs, *delivery.Op); });
            Settle(entry);
        } else if (const auto waiting = workDone_.find(delivery.Key); waiting != workDone_.end()) {
            const std::function<void()> done = std::move(waiting->second);
            workDone_.erase(waiting);
            try {
                done();
            } catch (...) {
                // Nothing raised leaves the loop; what done was about is dropped.
            }
        }
        // Closing a file may block: whatever the transfer did not keep is dropped on a worker. An
        // operation without a file (a request's lookup) holds nothing that closes.
        if (delivery.Op->File)
            workers_.Release(std::move(delivery.Op));
    }
}

void TTransferLoop::TakeInbox() {
    std::vector<TLoopTransfer*> added;
    {
        std::lock_guard guard(lock_);
        added.swap(inbox_);
    }
    for (TLoopTransfer* transfer : added)
        Begin(*transfer, MonotonicUs());
}

void TTransferLoop::Begin(TLoopTransfer& transfer, std::uint64_t nowUs) {
    const std::uint64_t key = nextKey_++;
    TEntry& entry = transfers_.emplace(key, TEntry{&transfer, key}).first->second;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, transfer.Handle(), &event) != 0) {
        const std::string reason = SystemErrorText(errno);
        Guarded(transfer, [&] { transfer.Begin(*this, key, nowUs); });
        transfer.Fail(reason.c_str());
    } else {
        Guarded(transfer, [&] { transfer.Begin(*this, key, nowUs); });
    }
    Settle(entry);
}

void TTransferLoop::FireTimers(std::uint64_t nowUs) {
    while (!timers_.empty() && timers_.front().DeadlineUs <= nowUs) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        const TTimer timer = timers_.back();
        timers_.pop_back();
        const auto found = transfers_.find(timer.Key);
        if (found == transfers_.end() || found->second.ScheduledUs != timer.DeadlineUs)
            continue; // stale: the transfer ended or moved its deadline earlier since
        TEntry& entry = found->second;
        entry.ScheduledUs = 0;
        const std::uint64_t deadline = entry.Transfer->DeadlineUs();
        if (deadline == 0 || deadline > nowUs) {
            // The deadline moved later since this entry was made (every answer moves it): the entry
            // is made again for it now, rather than once per answer.
            Settle(entry);
            continue;
        }
        Guarded(*entry.Transfer, [&] { entry.Transfer->TimerFired(nowUs); });
        Settle(entry);
    }
}

void TTransferLoop::HandleStops(std::uint64_t nowUs) {
    // Cancels are rare (a stop, an operator's cancel): a look at every transfer of the loop costs
    // less than a queue that would have to outlive the transfers it names.
    scratch_.clear();
    for (const auto& [key, entry] : transfers_)
        if (!entry.StopHandled && entry.Transfer->StopRequested())
            scratch_.push_back(key);
    for (const std::uint64_t key : scratch_) {
        const auto found = transfers_.find(key);
        if (found == transfers_.end())
            continue;
        TEntry& entry = found->second;
        entry.StopHandled = true;
        Guarded(*entry.Transfer, [&] { entry.Transfer->CancelNow(nowUs); });
        Settle(entry);
    }
}

void TTransferLoop::Settle(TEntry& entry) {
    if (entry.Transfer->Closed())
        return Release(entry);
    const std::uint64_t deadline = entry.Transfer->DeadlineUs();
    // An entry that comes due no later than the deadline stays: when it comes due, FireTimers makes
    // a new one for the deadline then in force. A lock-step transfer moves its deadline with every
    // block; an entry per block would fill the heap with stale entries that come due one after the
    // other, each a wake-up of the loop for nothing.
    if (deadline != 0 && entry.ScheduledUs != 0 && entry.ScheduledUs <= deadline)
        return;
    entry.ScheduledUs = deadline;
    if (deadline == 0)
        return;
    timers_.push_back({deadline, entry.Key});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

void TTransferLoop::Release(TEntry& entry) {
    TLoopTransfer& transfer = *entry.Transfer;
    const std::uint64_t key = entry.Key;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, transfer.Handle(), nullptr);
    transfers_.erase(key);
    // The last touch: from here on the owner may destroy the transfer.
    transfer.Released();
    if (onReleased_)
        onReleased_();
}

// ---- The engine ----

TTransferEngine::TTransferEngine(std::size_t loops, std::function<void()> onReleased)
    : loopCount_(loops != 0 ? loops : static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)))),
      onReleased_(std::move(onReleased)) {
    // Started now, so that the loops' threads and descriptors belong to the idle server; a loop
    // that cannot be started now is tried again with the first transfer.
    std::string error;
    StartLoops(error);
}

bool TTransferEngine::StartLoops(std::string& error) {
    std::lock_guard guard(lock_);
    while (loops_.size() < loopCount_) {
        auto loop = std::make_unique<TTransferLoop>(onReleased_, workers_);
        if (!loop->Start(error))
            return !loops_.empty(); // fewer loops still serve
        loops_.push_back(std::move(loop));
    }
    return true;
}

bool TTransferEngine::Run(TLoopTransfer& transfer, std::string& error) {
    // A request taken on a loop is served there: handing it to another thread would cost a wake-up
    // of that thread per request, more than the request itself.
    TTransferLoop* const current = TTransferLoop::Current();
    if (current != nullptr && Owns(*current)) {
        current->BeginHere(transfer);
        return true;
    }
    TTransferLoop* const loop = NextLoop(error);
    if (loop == nullptr)
        return false;
    loop->Add(transfer);
    return true;
}

bool TTransferEngine::Owns(const TTransferLoop& loop) {
    std::lock_guard guard(lock_);
    return std::any_of(loops_.begin(), loops_.end(), [&](const auto& own) { return own.get() == &loop; });
}

TTransferLoop* TTransferEngine::NextLoop(std::string& error) {
    if (!StartLoops(error))
        return nullptr;
    std::lock_guard guard(lock_);
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
}

bool TTransferEngine::TurnedWithin(std::uint64_t maxAgeUs) {
    const std::uint64_t now = MonotonicUs();
    std::lock_guard guard(lock_);
    return std::all_of(loops_.begin(), loops_.end(),
                       [&](const auto& loop) { return now - std::min(now, loop->TurnedUs()) <= maxAgeUs; });
}

TTransferEngine& TTransferEngine::Shared() {
    static TTransferEngine engine;
    return engine;
}

void TTransferLoop::Guarded(TLoopTransfer& transfer, FunctionRef<void()> step) {
    try {
        step();
    } catch (const std::exception& error) {
        transfer.Fail(error.what());
    } catch (...) {
        transfer.Fail("Unknown error");
    }
}

} // namespace tarnvale
