// Reused worker threads: jobs run, idle workers are reused, surplus ones end, destruction waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/WorkerPool.h"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until the predicate holds.
template <typename Predicate> bool Eventually(Predicate predicate) {
    // Polls up to 500 times with 5 ms sleeps, about 2.5 s in all, then checks once more.
    for (int i = 0; i < 500; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

} // namespace

TEST(WorkerPool, SequentialJobsReuseOneWorker) {
    TWorkerPool pool(256 * 1024, 4);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        std::string error;
        ASSERT_TRUE(pool.Run(
            [&] {
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
                ++done;
            },
            error))
            << error;
        // Waiting until the job is done and its worker is idle again lets the next Run find that
        // worker free. Without the wait, jobs could overlap and need a second thread.
        ASSERT_TRUE(Eventually([&] { return done == i + 1 && pool.IdleCount() == 1; }));
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.WorkerCount(), 1u);
}

TEST(WorkerPool, ConcurrentJobsGetTheirOwnThreadsAndSurplusWorkersEnd) {
    constexpr int Jobs = 10;
    TWorkerPool pool(256 * 1024, 3);
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> running{0};
    for (int i = 0; i < Jobs; ++i) {
        std::string error;
        ASSERT_TRUE(pool.Run(
            [&] {
                ++running;
                std::unique_lock guard(lock);
                // Every job blocks here until release is set, so all ten can only be running
                // together on ten separate threads.
                released.wait(guard, [&] { return release; });
            },
            error));
    }
    // Every job runs at once: none waits for another to finish.
    ASSERT_TRUE(Eventually([&] { return running == Jobs; }));
    {
        std::lock_guard guard(lock);
        // Set under the lock, so a job between its predicate check and its wait cannot miss it.
        release = true;
    }
    released.notify_all();
    // Only three stay for later work.
    EXPECT_TRUE(Eventually([&] { return pool.WorkerCount() == 3 && pool.IdleCount() == 3; }));
}

TEST(WorkerPool, DestructionWaitsForRunningJobs) {
    std::atomic<bool> finished{false};
    {
        TWorkerPool pool(256 * 1024, 2);
        std::string error;
        ASSERT_TRUE(pool.Run(
            [&] {
                std::this_thread::sleep_for(100ms);
                finished = true;
            },
            error));
    }
    // The job was still sleeping when the pool left its scope, so finished can only be true if
    // destruction waited for it.
    EXPECT_TRUE(finished);
}
