#pragma once
// A joinable POSIX thread with a chosen stack size. Worker threads run with every signal blocked so
// that SIGINT and SIGTERM always reach the main thread, which owns the stop flag.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace tarnvale {

class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    ~TThread(); // joins a thread that is still running

    // Starts the body on a new thread; false with a message when the system refuses.
    bool Start(std::function<void()> body, std::size_t stackSize, std::string& error);
    void Join();
    bool Started() const { return started_; }

private:
    static void* Trampoline(void* self);

    pthread_t handle_{};
    bool started_ = false;
    std::function<void()> body_;
};

} // namespace tarnvale
