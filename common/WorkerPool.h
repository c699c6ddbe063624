#pragma once
// Threads that outlive the jobs they run. Starting a job on an idle worker costs one wake-up, where
// creating a thread costs its stack mappings, page faults and, at its exit, a TLB shoot-down on every
// CPU: for short transfers that was most of the server's work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/Thread.h"

namespace tarnvale {

class TWorkerPool {
public:
    // Each worker gets a stack of stackSize bytes; at most maxIdle workers wait for work, the rest
    // end once their job is done. jobEnded, when set, runs on the worker after each job has returned
    // (and without the pool's lock), so that an owner can wait for jobs without polling.
    TWorkerPool(std::size_t stackSize, std::size_t maxIdle, std::function<void()> jobEnded = {});
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    // Waits for the jobs that run and ends every worker.
    ~TWorkerPool();

    // Runs the job on an idle worker, or on a new one; false with a message when no thread can be had.
    bool Run(std::function<void()> job, std::string& error);
    std::size_t IdleCount();
    std::size_t WorkerCount();

private:
    struct Worker {
        TThread thread;
        bool ended = false;
    };

    void WorkerLoop(Worker* self);
    void ReapEnded(); // with lock_ held

    const std::size_t stackSize_;
    const std::size_t maxIdle_;
    const std::function<void()> jobEnded_;
    std::mutex lock_;
    std::condition_variable wakeUp_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::list<std::unique_ptr<Worker>> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace tarnvale
