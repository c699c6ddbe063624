#pragma once
// Tells a service manager how the server is doing, by its notification protocol: text datagrams
// ("READY=1", "STATUS=...", "STOPPING=1", "WATCHDOG=1") sent to the UNIX socket named in
// NOTIFY_SOCKET. Without that variable every operation does nothing.

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/Types.h"
#include "common/base/UniqueFd.h"

namespace tarnvale {

class TServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // The variables the service manager sets; null or empty means unset.
    struct TEnvironment {
        const char* NotifySocket = nullptr; // a path, or "@name" for an abstract socket
        const char* WatchdogUsec = nullptr; // the watchdog's time-out in microseconds
        const char* WatchdogPid = nullptr;  // the process the watchdog is meant for
    };
    static TEnvironment ProcessEnvironment();

    explicit TServiceNotifier(const TEnvironment& environment);

    TServiceNotifier(const TServiceNotifier&) = delete;
    TServiceNotifier& operator=(const TServiceNotifier&) = delete;

    bool Enabled() const { return socket_.Valid(); }
    // How often a keep-alive is sent: half the watchdog's time-out; zero without a watchdog.
    std::chrono::microseconds WatchdogInterval() const { return watchdogInterval_; }

    // Asked before each keep-alive: false when some part of the server has stopped turning (an
    // event loop stuck), and the keep-alives then stop until it turns again, so that the service
    // manager restarts a server that only seems alive. Without one, the main loop's own turning is
    // all that counts.
    void SetLivenessCheck(std::function<bool()> alive) { alive_ = std::move(alive); }

    // Counted from the transfer events, on whichever thread raises them.
    void TransferStarted();
    void TransferEnded(const TTransferStats& stats);

    // The listeners are bound: the service is up. Also sends the first status line.
    void Ready(Clock::time_point now = Clock::now());
    // Called about every 100 ms by the main loop: sends the status line when it has changed and
    // the last one is at least a second old, and a keep-alive when one is due and the liveness
    // check passes. A main loop that hangs therefore stops the keep-alives too, and the service
    // manager can restart the server.
    void Tick(Clock::time_point now = Clock::now());
    // The server is about to stop: the last status, then "STOPPING=1".
    void Stopping();

    // "Transfers running: 1, served: 3, received: 0", translated.
    std::string StatusText() const;

private:
    void Send(std::string_view message) const;
    void SendStatus(Clock::time_point now, std::string_view extra);

    UniqueFd socket_;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds watchdogInterval_{0};

    std::atomic<std::int64_t> started_{0};
    std::atomic<std::int64_t> ended_{0};
    std::atomic<std::int64_t> served_{0};
    std::atomic<std::int64_t> received_{0};

    // Only the main thread uses these.
    std::function<bool()> alive_;
    std::string lastStatus_;
    Clock::time_point lastStatusAt_{};
    Clock::time_point nextKeepAlive_{};
};

} // namespace tarnvale
