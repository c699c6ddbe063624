/*
 * Runs queued jobs on reusable threads. Run appends a job under lock_ and either wakes a waiting
 * worker or starts a new one. Each worker loops taking jobs from the front of jobs_ and runs them
 * without the lock. A worker that finds the queue empty while stopping, or while maxIdle_ others
 * already wait, moves itself from workers_ to ended_, and the next Run or the destructor joins it.
 * idle_ counts the workers blocked in the wait, and Run compares it with the queue length to
 * decide whether a new thread is needed.
 */
#include "common/WorkerPool.h"

#include <utility>

namespace tarnvale {

TWorkerPool::TWorkerPool(std::size_t stackSize, std::size_t maxIdle, std::function<void()> jobEnded)
    : stackSize_(stackSize), maxIdle_(maxIdle), jobEnded_(std::move(jobEnded)) {}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    // Joined outside the lock: a worker finishing its job takes the lock once more.
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard guard(lock_);
        all.splice(all.end(), workers_);
        all.splice(all.end(), ended_);
    }
    for (auto& worker : all)
        worker->thread.Join();
}

void TWorkerPool::ReapEnded() {
    for (auto it = ended_.begin(); it != ended_.end();) {
        if ((*it)->ended) {
            (*it)->thread.Join(); // it has left its loop: this returns at once
            it = ended_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TWorkerPool::Run(std::function<void()> job, std::string& error) {
    std::unique_lock guard(lock_);
    ReapEnded();
    jobs_.push_back(std::move(job));
    // With one idle worker and this job making the queue one long, a wake-up is enough. With one
    // idle worker and two queued jobs, a new thread is started.
    if (idle_ >= jobs_.size()) {
        guard.unlock();
        wakeUp_.notify_one();
        return true;
    }
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    workers_.push_back(std::move(worker));
    if (!raw->thread.Start([this, raw] { WorkerLoop(raw); }, stackSize_, error)) {
        // lock_ is still held, so no worker can have taken the job: on failure both the new worker
        // and its job are removed again, and the queue is as before the call.
        workers_.pop_back();
        jobs_.pop_back();
        return false;
    }
    return true;
}

void TWorkerPool::WorkerLoop(Worker* self) {
    std::unique_lock guard(lock_);
    for (;;) {
        if (jobs_.empty()) {
            // When stopping, a worker still drains the queue and leaves only once no job remains.
            if (stopping_ || idle_ >= maxIdle_)
                break;
            ++idle_;
            wakeUp_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        // Whatever the job captured is destroyed before jobEnded_ reports the end.
        job = nullptr;
        if (jobEnded_)
            jobEnded_();
        guard.lock();
    }
    // Hand this worker over for joining; the thread object stays alive until then.
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if (it->get() == self) {
            ended_.splice(ended_.end(), workers_, it);
            break;
        }
    }
    // Set under the lock after the move into ended_, so ReapEnded joins only a thread that needs
    // nothing more than to release the lock and return.
    self->ended = true;
}

std::size_t TWorkerPool::IdleCount() {
    std::lock_guard guard(lock_);
    return idle_;
}

std::size_t TWorkerPool::WorkerCount() {
    std::lock_guard guard(lock_);
    return workers_.size();
}

} // namespace tarnvale
