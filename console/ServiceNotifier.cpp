#include "console/ServiceNotifier.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/base/Format.h"
#include "common/base/IntParse.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

constexpr std::chrono::seconds MinStatusInterval{1};

bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

// The watchdog applies to this process unless WATCHDOG_PID names another one.
bool WatchdogIsOurs(const char* watchdogPid) {
    if (!IsSet(watchdogPid))
        return true;
    std::int64_t pid = 0;
    return TryStrToInt64Decimal(watchdogPid, pid) && pid == ::getpid();
}

} // namespace

TServiceNotifier::TEnvironment TServiceNotifier::ProcessEnvironment() {
    return {std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID")};
}

TServiceNotifier::TServiceNotifier(const TEnvironment& environment) {
    if (!IsSet(environment.NotifySocket))
        return;
    const std::string_view name = environment.NotifySocket;
    // Only a path or an abstract name fits; anything else is not a socket we can reach.
    if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof address_.sun_path)
        return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, name.data(), name.size());
    if (name[0] == '@')
        address_.sun_path[0] = '\0'; // an abstract name: its length, not a terminator, ends it
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    std::int64_t usec = 0;
    if (socket_ && IsSet(environment.WatchdogUsec) && TryStrToInt64Decimal(environment.WatchdogUsec, usec) &&
        usec > 0 && WatchdogIsOurs(environment.WatchdogPid))
        watchdogInterval_ = std::chrono::microseconds(usec / 2);
}

void TServiceNotifier::Send(std::string_view message) const {
    if (!socket_)
        return;
    // Never waits: a service manager that does not take the datagram loses it, the server goes on.
    ::sendto(socket_.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

void TServiceNotifier::TransferStarted() {
    started_.fetch_add(1);
}

void TServiceNotifier::TransferEnded(const TTransferStats& stats) {
    if (stats.State == tsCompleted)
        (stats.Direction == tdGet ? served_ : received_).fetch_add(1);
    ended_.fetch_add(1);
}

std::string TServiceNotifier::StatusText() const {
    // Ends are read first, so that a transfer that starts and ends between the reads never shows
    // as a negative number running.
    const std::int64_t ended = ended_.load();
    const std::int64_t running = started_.load() - ended;
    return Format(Translate("Transfers running: %d, served: %d, received: %d"), running, served_.load(),
                  received_.load());
}

void TServiceNotifier::SendStatus(Clock::time_point now, std::string_view extra) {
    lastStatus_ = StatusText();
    lastStatusAt_ = now;
    Send(std::string(extra) + "STATUS=" + lastStatus_);
}

void TServiceNotifier::Ready(Clock::time_point now) {
    if (!Enabled())
        return;
    SendStatus(now, watchdogInterval_.count() > 0 ? "READY=1\nWATCHDOG=1\n" : "READY=1\n");
    nextKeepAlive_ = now + watchdogInterval_;
}

void TServiceNotifier::Tick(Clock::time_point now) {
    if (!Enabled())
        return;
    if (watchdogInterval_.count() > 0 && now >= nextKeepAlive_ && (!alive_ || alive_())) {
        Send("WATCHDOG=1");
        nextKeepAlive_ = now + watchdogInterval_;
    }
    if (now - lastStatusAt_ >= MinStatusInterval && StatusText() != lastStatus_)
        SendStatus(now, "");
}

void TServiceNotifier::Stopping() {
    if (!Enabled())
        return;
    if (StatusText() != lastStatus_)
        SendStatus(Clock::now(), "");
    Send("STOPPING=1");
}

} // namespace tarnvale
