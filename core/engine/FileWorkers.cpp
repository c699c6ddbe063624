#include "core/engine/FileWorkers.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

#include "common/base/FileSystem.h"

namespace tarnvale {

// ---- Mailbox ----

bool TLoopMailbox::Open(std::string& error) {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_)
        error = SystemErrorText(errno);
    return wake_.Valid();
}

void TLoopMailbox::Wake() const {
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the eventfd readable: the wake-up is not lost.
    [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

bool TLoopMailbox::Post(TDelivery delivery) {
    bool urgent = false;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return false;
        // Read under the lock after the delivery is in: a loop that marks the operation urgent
        // afterwards looks at the box before it sleeps, and one that did so before is seen here.
        urgent = delivery.Op->Urgent.load();
        posted_.push_back(std::move(delivery));
    }
    if (urgent)
        Wake();
    return true;
}

bool TLoopMailbox::HasPosts() {
    std::lock_guard guard(lock_);
    return !posted_.empty();
}

std::vector<TLoopMailbox::TDelivery> TLoopMailbox::Take() {
    std::vector<TDelivery> taken;
    std::lock_guard guard(lock_);
    taken.swap(posted_);
    return taken;
}

std::vector<TLoopMailbox::TDelivery> TLoopMailbox::Close() {
    std::vector<TDelivery> taken;
    std::lock_guard guard(lock_);
    closed_ = true;
    taken.swap(posted_);
    return taken;
}

// ---- Workers ----

struct TFileWorkers::TWorker {
    std::thread Thread;
    bool Exited = false; // guarded by TShared::Lock
};

struct TFileWorkers::TShared {
    std::mutex Lock;
    std::condition_variable WorkArrived;
    std::condition_variable Changed; // a worker went idle or exited
    std::deque<std::function<void()>> Queue;
    // Files let go of and not yet closed: they go with the next work a worker takes, or after
    // HoldReleasesMs without any, so that a transfer's end costs no wake-up of its own.
    std::vector<std::shared_ptr<TFileOp>> Releases;
    std::size_t Lingering = 0;      // idle workers that will drop the releases when they time out
    bool ReleaseWakeWanted = false; // no worker lingers: one is woken to do so
    std::vector<std::shared_ptr<TWorker>> Workers;
    std::size_t Idle = 0;
    bool Stopping = false;
};

namespace {

// Drops the releases held, unlocked: closing a file may take its time.
void DropReleases(std::vector<std::shared_ptr<TFileOp>>& releases, std::unique_lock<std::mutex>& guard) {
    if (releases.empty())
        return;
    std::vector<std::shared_ptr<TFileOp>> held;
    held.swap(releases);
    guard.unlock();
    held.clear();
    guard.lock();
}

} // namespace

TFileWorkers::TFileWorkers(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)), shared_(std::make_shared<TShared>()) {}

void TFileWorkers::Serve(const std::shared_ptr<TShared>& shared, const std::shared_ptr<TWorker>& worker) {
    std::unique_lock guard(shared->Lock);
    const auto workOrStop = [&] { return shared->Stopping || !shared->Queue.empty(); };
    bool worked = false;
    for (;;) {
        if (!workOrStop() && (worked || !shared->Releases.empty())) {
            // Just done, more work is likely soon: the releases held wait for it a little.
            ++shared->Lingering;
            shared->ReleaseWakeWanted = false;
            shared->WorkArrived.wait_for(guard, std::chrono::milliseconds(HoldReleasesMs), workOrStop);
            --shared->Lingering;
            worked = false;
            if (!workOrStop()) {
                DropReleases(shared->Releases, guard);
                continue;
            }
        }
        shared->WorkArrived.wait(guard, [&] { return workOrStop() || shared->ReleaseWakeWanted; });
        if (shared->Queue.empty()) {
            if (shared->Stopping)
                break;
            // Woken to hold releases: taken up by this worker (they may have gone with work meanwhile).
            shared->ReleaseWakeWanted = false;
            continue;
        }
        std::function<void()> work = std::move(shared->Queue.front());
        shared->Queue.pop_front();
        std::vector<std::shared_ptr<TFileOp>> releases;
        releases.swap(shared->Releases);
        --shared->Idle;
        guard.unlock();
        try {
            work();
        } catch (...) {
            // An operation records its own failures; nothing raised may end the worker.
        }
        work = nullptr; // what it held goes here, on the worker
        releases.clear();
        guard.lock();
        ++shared->Idle;
        worked = true;
        shared->Changed.notify_all();
    }
    DropReleases(shared->Releases, guard);
    worker->Exited = true;
    shared->Changed.notify_all();
}

bool TFileWorkers::Submit(std::function<void()> work) {
    std::lock_guard guard(shared_->Lock);
    shared_->Queue.push_back(std::move(work));
    if (shared_->Idle > 0 || shared_->Workers.size() >= maxThreads_) {
        shared_->WorkArrived.notify_one();
        return true;
    }
    auto worker = std::make_shared<TWorker>();
    // Started with every signal blocked, so that SIGINT and SIGTERM reach the main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        worker->Thread = std::thread([shared = shared_, worker] { Serve(shared, worker); });
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!shared_->Workers.empty())
            return true; // the workers there are take it in turn
        shared_->Queue.pop_back();
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ++shared_->Idle;
    shared_->Workers.push_back(std::move(worker));
    shared_->WorkArrived.notify_one();
    return true;
}

void TFileWorkers::Release(std::shared_ptr<TFileOp> op) {
    if (!op)
        return;
    op->Work = nullptr;
    if (!op->File)
        return;
    {
        std::lock_guard guard(shared_->Lock);
        if (!shared_->Workers.empty() && !shared_->Stopping) {
            shared_->Releases.push_back(std::move(op));
            if (shared_->Lingering == 0 && !shared_->ReleaseWakeWanted) {
                shared_->ReleaseWakeWanted = true;
                shared_->WorkArrived.notify_one();
            }
            return;
        }
    }
    // No worker yet: one is started for it. Without a worker to be had, the work is dropped here
    // and the file closed on this thread.
    Submit([op = std::move(op)] {});
}

TFileWorkers::~TFileWorkers() {
    std::unique_lock guard(shared_->Lock);
    // The work handed over still runs (a cancelled upload's temporary file is removed), within a
    // bound: a stop must not wait for a read that never returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AbandonAfterMs);
    shared_->Changed.wait_until(guard, deadline, [&] {
        return shared_->Queue.empty() && shared_->Idle == shared_->Workers.size();
    });
    shared_->Stopping = true;
    shared_->WorkArrived.notify_all();
    shared_->Changed.wait_until(guard, deadline, [&] {
        for (const auto& worker : shared_->Workers)
            if (!worker->Exited)
                return false;
        return true;
    });
    std::vector<std::shared_ptr<TWorker>> workers;
    workers.swap(shared_->Workers);
    guard.unlock();
    for (const auto& worker : workers) {
        guard.lock();
        const bool exited = worker->Exited;
        guard.unlock();
        if (exited)
            worker->Thread.join();
        else
            worker->Thread.detach(); // holds the shared state and its own record: nothing here is freed under it
    }
}

} // namespace tarnvale
