#pragma once
// The event loops that run every transfer: a few threads (one per CPU by default), each owning the
// endpoints of its transfers. A loop waits for readiness with epoll, keeps the transfers' deadlines
// in a heap and is woken through an eventfd for new transfers, cancels and its stop. No thread runs
// per transfer, and nothing is allocated per packet.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/FunctionRef.h"
#include "common/Thread.h"
#include "common/UniqueFd.h"

struct epoll_event;

namespace tarnvale {

class TTFTPTransfer;

class TTransferLoop {
public:
    // onReleased (may be empty) runs on the loop's thread after each transfer's last touch.
    explicit TTransferLoop(const std::function<void()>& onReleased) : onReleased_(onReleased) {}
    TTransferLoop(const TTransferLoop&) = delete;
    TTransferLoop& operator=(const TTransferLoop&) = delete;
    // Cancels what still runs on the loop and ends its thread.
    ~TTransferLoop();

    bool Start(std::string& error);
    // Hands a transfer to the loop, which begins it on its own thread.
    void Add(TTFTPTransfer& transfer);
    // Makes the loop look at its transfers' stop requests. Safe from any thread.
    void Wake();

private:
    struct TTimer {
        std::uint64_t DeadlineUs;
        std::uint64_t Key;
        bool operator>(const TTimer& other) const { return DeadlineUs > other.DeadlineUs; }
    };

    void Run();
    void TakeInbox();
    void Begin(TTFTPTransfer& transfer, std::uint64_t nowUs);
    void FireTimers(std::uint64_t nowUs);
    void HandleStops(std::uint64_t nowUs);
    // After every event of a transfer: its new deadline is scheduled, or its end released.
    void Settle(TTFTPTransfer& transfer);
    void Release(TTFTPTransfer& transfer);
    // Waits for readiness until the earliest deadline; false when waiting failed.
    int Wait(::epoll_event* events, int capacity);
    // Runs one step of a transfer; nothing raised leaves it, the transfer fails instead.
    static void Guarded(TTFTPTransfer& transfer, FunctionRef<void()> step);

    const std::function<void()>& onReleased_;
    UniqueFd epoll_;
    UniqueFd wake_;
    TThread thread_;
    std::mutex lock_;
    std::vector<TTFTPTransfer*> inbox_; // guarded by lock_
    bool stopping_ = false;              // guarded by lock_
    // The loop thread's own: its transfers by key, and their deadlines (an entry whose deadline is
    // no longer the transfer's is stale and skipped).
    std::unordered_map<std::uint64_t, TTFTPTransfer*> transfers_;
    std::vector<TTimer> timers_; // a min-heap
    std::vector<TTFTPTransfer*> scratch_;
    std::uint64_t nextKey_ = 1;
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
    bool Run(TTFTPTransfer& transfer, std::string& error);
    // The engine of transfers started without one of their own.
    static TTransferEngine& Shared();

private:
    bool StartLoops(std::string& error);

    const std::size_t loopCount_;
    // Before the loops, which call it until they are gone.
    const std::function<void()> onReleased_;
    std::mutex lock_;
    std::vector<std::unique_ptr<TTransferLoop>> loops_;
    std::atomic<std::size_t> next_{0};
};

} // namespace tarnvale
