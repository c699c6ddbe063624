#include "core/ConnectionPool.h"

#include <chrono>
#include <thread>

#include "common/DateTime.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// Idle workers kept for the next transfers; more run while the load needs them.
constexpr std::size_t IdleWorkers = 32;

} // namespace

TTFTPConnectionPool::TTFTPConnectionPool(const TSettings& settings)
    : settings_(settings), workers_(TTFTPTransfer::StackSize, IdleWorkers) {}

TTFTPConnectionPool::~TTFTPConnectionPool() {
    CancelAll();
    WaitForAll(5000);
    // Released outside the lock: a transfer still running takes the lock once more when it ends.
    std::vector<std::unique_ptr<TTFTPTransfer>> remaining;
    {
        std::lock_guard guard(lock_);
        remaining.swap(transfers_);
    }
    remaining.clear();
}

void TTFTPConnectionPool::Log(TLogLevel level, const std::string& message, const std::string& clientIP,
                              const std::string& filename, TTransferDirection direction, std::int64_t bytes) {
    if (OnLog)
        OnLog(MakeLogEntry(level, message, clientIP, filename, direction, bytes));
}

TTFTPTransfer* TTFTPConnectionPool::AddTransfer(const std::string& clientIP, std::uint16_t clientPort,
                                                TTransferDirection direction, const std::string& filename,
                                                const std::string& localPath, const std::string& mode,
                                                const TTFTPOptions& options, std::string& refusalText,
                                                std::string& error) {
    refusalText.clear();
    error.clear();
    std::lock_guard guard(lock_);
    if (static_cast<std::int64_t>(transfers_.size()) >= settings_.MaxConnections) {
        refusalText = Format("Maximum connections reached (%d)", settings_.MaxConnections);
        Log(llWarning, Format(Translate("Maximum connections reached (%d)"), settings_.MaxConnections),
            clientIP, filename, direction);
        return nullptr;
    }
    auto count = addressCounts_.find(clientIP);
    if ((count == addressCounts_.end() ? 0 : count->second) >= settings_.MaxConnectionsPerIP) {
        refusalText = Format("Maximum connections per IP reached (%d)", settings_.MaxConnectionsPerIP);
        Log(llWarning,
            Format(Translate("Maximum connections per IP reached (%d)"), settings_.MaxConnectionsPerIP),
            clientIP, filename, direction);
        return nullptr;
    }
    const std::int32_t id = nextID_++;
    auto transfer = std::make_unique<TTFTPTransfer>(id, clientIP, clientPort, direction, filename, localPath,
                                                    mode, options, settings_);
    if (!transfer->SetupError().empty()) {
        error = transfer->SetupError();
        return nullptr;
    }
    if (root_)
        transfer->SetRootDirectory(root_);
    transfer->OnFinished = [this](TTFTPTransfer& t) { TransferComplete(t); };
    transfer->OnProgress = [this](TTFTPTransfer& t) { TransferProgress(t); };
    TTFTPTransfer* added = transfer.get();
    transfers_.push_back(std::move(transfer));
    ++addressCounts_[clientIP];
    Log(llInfo, Format(Translate("Transfer: %s started"), DirectionName(direction)), clientIP, filename,
        direction);
    if (OnTransferStarted)
        OnTransferStarted(added->Stats());
    if (!added->Start(error, &workers_)) {
        // Never ran: it must not count against any limit.
        transfers_.pop_back();
        if (--addressCounts_[clientIP] <= 0)
            addressCounts_.erase(clientIP);
        return nullptr;
    }
    return added;
}

void TTFTPConnectionPool::ReleaseAddress(const std::string& clientIP) {
    std::lock_guard guard(lock_);
    auto count = addressCounts_.find(clientIP);
    if (count == addressCounts_.end())
        return;
    if (count->second > 1)
        --count->second;
    else
        addressCounts_.erase(count);
}

void TTFTPConnectionPool::TransferComplete(TTFTPTransfer& transfer) {
    const TTransferStats stats = transfer.Stats();
    ReleaseAddress(transfer.ClientIP());
    const std::string direction = DirectionName(stats.Direction);
    switch (stats.State) {
    case tsCompleted:
        Log(llInfo, Format(Translate("Transfer: %s completed"), direction), stats.ClientIP, stats.Filename,
            stats.Direction, stats.BytesTransferred);
        break;
    case tsFailed:
        Log(llError, Format(Translate("Transfer: %s failed: %s"), direction, stats.ErrorMessage),
            stats.ClientIP, stats.Filename, stats.Direction);
        break;
    case tsTimedOut:
        Log(llWarning, Format(Translate("Transfer: %s timed out"), direction), stats.ClientIP, stats.Filename,
            stats.Direction);
        break;
    case tsCancelled:
        Log(llInfo, Format(Translate("Transfer: %s cancelled"), direction), stats.ClientIP, stats.Filename,
            stats.Direction);
        break;
    default:
        break;
    }
    if (OnTransferEnded)
        OnTransferEnded(stats);
}

void TTFTPConnectionPool::TransferProgress(TTFTPTransfer& transfer) {
    if (OnTransferProgress)
        OnTransferProgress(transfer.Stats());
}

int TTFTPConnectionPool::ActiveCount() {
    std::lock_guard guard(lock_);
    return static_cast<int>(transfers_.size());
}

int TTFTPConnectionPool::AddressCount(const std::string& clientIP) {
    std::lock_guard guard(lock_);
    auto count = addressCounts_.find(clientIP);
    return count == addressCounts_.end() ? 0 : count->second;
}

void TTFTPConnectionPool::Cleanup() {
    std::vector<std::unique_ptr<TTFTPTransfer>> finished;
    {
        std::lock_guard guard(lock_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if ((*it)->Finished()) {
                finished.push_back(std::move(*it));
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joining happens outside the lock; these threads have already returned.
    finished.clear();
}

void TTFTPConnectionPool::CancelAll() {
    std::lock_guard guard(lock_);
    for (auto& transfer : transfers_)
        transfer->Cancel();
}

bool TTFTPConnectionPool::WaitForAll(std::uint32_t timeoutMs) {
    const std::uint64_t start = MonotonicMs();
    for (;;) {
        Cleanup();
        if (ActiveCount() == 0)
            return true;
        if (MonotonicMs() - start >= timeoutMs)
            return false;
        // Short steps: cancelled transfers end within milliseconds, and Stop should not linger.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tarnvale
