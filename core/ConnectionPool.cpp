#include "core/ConnectionPool.h"

#include <algorithm>
#include <chrono>

#include "common/Settings.h"
#include "common/TypeNames.h"
#include "common/base/DateTime.h"
#include "common/base/Format.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

bool IsPolicyRefusal(std::uint8_t errorCode) {
    return errorCode == errAccessViolation || errorCode == errFileExists;
}

} // namespace

TTFTPConnectionPool::TTFTPConnectionPool(const TSettings& settings)
    : settings_(settings), engine_(0, [this] { TransferReleased(); }) {}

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

void TTFTPConnectionPool::Log(TLogLevel level, std::string message, const std::string& clientIP,
                              const std::string& filename, TTransferDirection direction, std::int64_t bytes) {
    if (OnLog)
        OnLog(MakeLogEntry(level, std::move(message), clientIP, filename, direction, bytes));
}

void TTFTPConnectionPool::LogRefusal(TLogLevel level, std::string message, const std::string& clientIP,
                                     const std::string& filename, TTransferDirection direction) {
    if (OnRefusal)
        OnRefusal(MakeLogEntry(level, std::move(message), clientIP, filename, direction));
    else
        Log(level, std::move(message), clientIP, filename, direction);
}

std::int32_t TTFTPConnectionPool::GlobalLimit() const {
    return std::min(settings_.MaxConnections, capacity_);
}

void TTFTPConnectionPool::SetTransferCapacity(std::int32_t capacity) {
    std::lock_guard guard(lock_);
    capacity_ = capacity;
}

void TTFTPConnectionPool::SetTransferTimeoutUs(std::uint64_t timeoutUs) {
    std::lock_guard guard(lock_);
    timeoutUs_ = timeoutUs;
}

TTFTPTransfer* TTFTPConnectionPool::AddTransfer(const std::string& clientIP, std::uint16_t clientPort,
                                                TTransferDirection direction, const std::string& filename,
                                                const std::string& localPath, const std::string& mode,
                                                const TTFTPOptions& options, std::string& refusalText,
                                                std::string& error, const std::string& localIP,
                                                std::uint16_t sharedPort,
                                                std::shared_ptr<const TOpenFile>* openedFile) {
    refusalText.clear();
    error.clear();
    // Decided under the lock, told after it: a handler may then call back into the pool, and a slow
    // one (a log file on a busy disk) holds up no other admission.
    TLogLevel refusalLevel = llWarning;
    std::string refusal;
    TTFTPTransfer* added = nullptr;
    if (LimitReached(clientIP)) {
        // A client that asks for its next file right after its final ACK may find that ACK still
        // queued at its last transfer, unread while the loop takes requests: it is read first, so
        // that a transfer over in fact holds no slot.
        ReadClientAnswers(clientIP);
    }
    {
        std::lock_guard guard(lock_);
        const std::int32_t limit = GlobalLimit();
        // A client that re-sends its request while the answer is under way (firmware does, from the
        // same port) must not get a second transfer, nor an error that would end the first.
        if (IsRepeatedRequestLocked(clientIP, clientPort)) {
            refusalLevel = llDebug;
            refusal = Translate("Repeated request ignored: its transfer is running");
        } else if (running_ >= limit && limit < settings_.MaxConnections) {
            // Short of descriptors, not at the operator's limit: the caller lets the request wait
            // for a running transfer to end instead of refusing it.
            error = Format("Open files limit allows only %d simultaneous transfers", limit);
            return nullptr;
        } else if (running_ >= limit) {
            // Only transfers still exchanging data count: an ended one (an upload answering a
            // repeated final block, or one not yet released) holds no slot.
            refusalText = Format("Maximum connections reached (%d)", limit);
            refusal = Format(Translate("Maximum connections reached (%d)"), limit);
        } else if (AddressCountLocked(clientIP) >= settings_.MaxConnectionsPerIP) {
            refusalText = Format("Maximum connections per IP reached (%d)", settings_.MaxConnectionsPerIP);
            refusal = Format(Translate("Maximum connections per IP reached (%d)"), settings_.MaxConnectionsPerIP);
        } else {
            const std::int32_t id = nextID_++;
            TTransferPolicy policy = TransferPolicyFrom(settings_);
            if (timeoutUs_ > 0)
                policy.TimeoutUs = timeoutUs_;
            auto transfer = std::make_unique<TTFTPTransfer>(id, clientIP, clientPort, direction, filename,
                                                            localPath, mode, options, std::move(policy), localIP,
                                                            sharedPort);
            if (!transfer->SetupError().empty()) {
                error = transfer->SetupError();
                return nullptr;
            }
            if (root_)
                transfer->SetRootDirectory(root_);
            if (openedFile != nullptr)
                transfer->SetOpenedFile(std::move(*openedFile));
            // Counted on the transfer's loop alone, so its meter needs no lock.
            const auto meter = std::make_shared<TTransferMeter>(metrics_, direction);
            transfer->OnFinished = [this, meter](TTFTPTransfer& t) {
                meter->Ended(t.Stats());
                TransferComplete(t);
            };
            // The meter lives as long as OnFinished, which the transfer keeps as long as this: a plain
            // pointer spares this callback an allocation of its own.
            transfer->OnProgress = [this, progressMeter = meter.get()](TTFTPTransfer& t) {
                progressMeter->Progress(t.Stats());
                TransferProgress(t);
            };
            if (sharedPort != 0)
                transfer->OnRequest = OnRequest;
            added = transfer.get();
            transfers_.push_back(std::move(transfer));
            ++addressCounts_[clientIP];
            ++running_;
            runningClients_[{clientIP, clientPort}] = added;
        }
    }
    if (added == nullptr) {
        LogRefusal(refusalLevel, std::move(refusal), clientIP, filename, direction);
        return nullptr;
    }
    // Announced before the transfer runs, so that its start is told before anything it reports. Until
    // then it is registered but not finished, so no Cleanup releases it.
    Log(llInfo, Format(TranslateView("Transfer: %s started"), DirectionNameView(direction)), clientIP, filename,
        direction);
    if (const TTFTPTransfer::TWindowCut& cut = added->WindowCutToReceiveBuffer(); cut.Asked != 0)
        Log(llWarning,
            Format(Translate("Transfer: %s windowsize %d reduced to %d: the whole window needs net.core.rmem_max of at least %d bytes"),
                   DirectionName(direction), cut.Asked, cut.Taken, cut.MaxReceiveBufferNeeded),
            clientIP, filename, direction);
    if (OnTransferStarted)
        OnTransferStarted(added->Stats());
    if (added->Start(error, &engine_))
        return added;
    // Never ran: it must not count against any limit, and it ended as failed.
    metrics_.TransferEnded(direction, TTransferOutcome::Failed, 0);
    std::unique_ptr<TTFTPTransfer> unstarted;
    {
        std::lock_guard guard(lock_);
        const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                                     [added](const auto& transfer) { return transfer.get() == added; });
        if (it != transfers_.end()) {
            unstarted = std::move(*it);
            transfers_.erase(it);
        }
        if (--addressCounts_[clientIP] <= 0)
            addressCounts_.erase(clientIP);
        --running_;
        const auto client = runningClients_.find({clientIP, clientPort});
        if (client != runningClients_.end() && client->second == added)
            runningClients_.erase(client);
    }
    return nullptr;
}

bool TTFTPConnectionPool::LimitReached(const std::string& clientIP) {
    std::lock_guard guard(lock_);
    return running_ >= GlobalLimit() || AddressCountLocked(clientIP) >= settings_.MaxConnectionsPerIP;
}

std::int32_t TTFTPConnectionPool::AddressCountLocked(const std::string& clientIP) const {
    const auto count = addressCounts_.find(clientIP);
    return count == addressCounts_.end() ? 0 : count->second;
}

void TTFTPConnectionPool::ReadClientAnswers(const std::string& clientIP) {
    // Only a loop may read its transfers' endpoints. The client's transfers run where its requests
    // were taken, on the loop of the listener it talks to: the one asking now. Transfers on another
    // loop are not waited for, since a loop never blocks; theirs read their answers on their own.
    TTransferLoop* const loop = TTransferLoop::Current();
    if (loop == nullptr)
        return;
    std::vector<const TLoopTransfer*> clientTransfers;
    {
        std::lock_guard guard(lock_);
        for (const auto& transfer : transfers_) {
            // A transfer on the listening port may hand requests on as it reads: it is left to its
            // loop, so that no request is taken inside the taking of another.
            if (transfer->ClientIP() == clientIP && !transfer->Finished() && !transfer->OnListeningPort())
                clientTransfers.push_back(transfer.get());
        }
    }
    // Outside the lock: a transfer that ends now frees its slot through OnFinished.
    if (!clientTransfers.empty())
        loop->ReadQueuedNow(clientTransfers);
}

void TTFTPConnectionPool::ReleaseSlot(TTFTPTransfer& transfer) {
    std::lock_guard guard(lock_);
    --running_;
    const auto client = runningClients_.find({transfer.ClientIP(), transfer.Stats().ClientPort});
    if (client != runningClients_.end() && client->second == &transfer)
        runningClients_.erase(client);
    auto count = addressCounts_.find(transfer.ClientIP());
    if (count == addressCounts_.end())
        return;
    if (count->second > 1)
        --count->second;
    else
        addressCounts_.erase(count);
}

void TTFTPConnectionPool::TransferComplete(TTFTPTransfer& transfer) {
    // Nothing changes the record of a transfer that has ended: it is read in place.
    const TTransferStats& stats = transfer.Stats();
    // The slot is free the moment the exchange is over, not when the transfer is next cleaned up.
    ReleaseSlot(transfer);
    const std::string_view direction = DirectionNameView(stats.Direction);
    switch (stats.State) {
    case tsCompleted:
        // The log file gets what the console's end line shows: a record must not need the console.
        Log(llInfo,
            Format(TranslateView("Transfer: %s completed (%s, %.1fs)"), direction, FormatSize(stats.BytesTransferred),
                   TransferDuration(stats)),
            stats.ClientIP, stats.Filename, stats.Direction, stats.BytesTransferred);
        if (!transfer.KeptOldFileAs().empty())
            Log(llInfo, Format(Translate("kept the old file as %s"), transfer.KeptOldFileAs()), stats.ClientIP,
                stats.Filename, stats.Direction);
        break;
    case tsFailed:
        if (transfer.StalledOnFileSeconds() != 0) {
            // A slow or hung file system, not the client: said so plainly, for the operator to look at.
            Log(llError,
                Format(Translate("Transfer: %s failed: the file system did not answer within %d s"), direction,
                       transfer.StalledOnFileSeconds()),
                stats.ClientIP, stats.Filename, stats.Direction);
            break;
        }
        // A refusal by policy (the file exists, access denied) is the operator's rule at work, not a
        // fault of the server: a warning, so that alerts on errors stay for real failures.
        Log(IsPolicyRefusal(stats.ErrorCode) ? llWarning : llError,
            Format(Translate("Transfer: %s failed: %s"), direction, stats.ErrorMessage), stats.ClientIP,
            stats.Filename, stats.Direction);
        break;
    case tsTimedOut:
        Log(llWarning, Format(Translate("Transfer: %s timed out"), direction), stats.ClientIP, stats.Filename,
            stats.Direction);
        break;
    case tsCancelled:
        if (transfer.EndedByClientAfterOAck()) {
            // Firmware asks for a file's size this way before it downloads the file: routine.
            Log(llInfo,
                Format(Translate("Transfer: %s ended by the client after option negotiation: %s"), direction,
                       stats.ErrorMessage),
                stats.ClientIP, stats.Filename, stats.Direction);
            break;
        }
        Log(llInfo, Format(Translate("Transfer: %s cancelled"), direction), stats.ClientIP, stats.Filename,
            stats.Direction);
        break;
    default:
        break;
    }
    LogNegotiation(transfer, stats);
    if (OnTransferEnded)
        OnTransferEnded(stats);
}

void TTFTPConnectionPool::LogNegotiation(const TTFTPTransfer& transfer, const TTransferStats& stats) {
    if (!OnLog)
        return;
    const TTFTPOptions& options = transfer.Negotiated();
    const double seconds =
        std::max(static_cast<double>(stats.LastActivityMs - std::min(stats.LastActivityMs, stats.StartMs)) / 1000.0, 0.001);
    const auto bytesPerSecond = static_cast<std::int64_t>(static_cast<double>(stats.BytesTransferred) / seconds);
    // At the default level: what was agreed and how fast it went belong to the record of a transfer.
    Log(llInfo,
        Format(TranslateView("Transfer: %s negotiated blksize %d, windowsize %d, timeout %d s, tsize %s; average rate %s/s"),
               DirectionNameView(stats.Direction), options.BlockSize, options.WindowSize, options.Timeout,
               options.HasTransferSize ? FormatArg(options.TransferSize) : FormatArg("-"), FormatSize(bytesPerSecond)),
        stats.ClientIP, stats.Filename, stats.Direction, stats.BytesTransferred);
}

void TTFTPConnectionPool::TransferProgress(TTFTPTransfer& transfer) {
    if (OnTransferProgress)
        OnTransferProgress(transfer.Stats());
}

int TTFTPConnectionPool::ActiveCount() {
    std::lock_guard guard(lock_);
    return static_cast<int>(transfers_.size());
}

int TTFTPConnectionPool::RunningCount() {
    std::lock_guard guard(lock_);
    return running_;
}

bool TTFTPConnectionPool::IsRepeatedRequestLocked(const std::string& clientIP,
                                                  std::uint16_t clientPort) const {
    const auto client = runningClients_.find({clientIP, clientPort});
    return client != runningClients_.end() && (client->second->OnListeningPort() || !client->second->HeardFromClient());
}

bool TTFTPConnectionPool::IsRepeatedRequest(const std::string& clientIP, std::uint16_t clientPort) {
    std::lock_guard guard(lock_);
    return IsRepeatedRequestLocked(clientIP, clientPort);
}

int TTFTPConnectionPool::AddressCount(const std::string& clientIP) {
    std::lock_guard guard(lock_);
    return AddressCountLocked(clientIP);
}

void TTFTPConnectionPool::Cleanup() {
    std::vector<std::unique_ptr<TTFTPTransfer>> finished;
    {
        std::lock_guard guard(lock_);
        // One pass that closes up the running ones behind it: erasing each finished transfer on its
        // own would move every later one, again for each of the hundreds that end between passes.
        auto kept = transfers_.begin();
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if ((*it)->Finished())
                finished.push_back(std::move(*it));
            else if (it != kept)
                *kept++ = std::move(*it);
            else
                ++kept;
        }
        transfers_.erase(kept, transfers_.end());
    }
    // Released outside the lock; their loops have let go of them.
    finished.clear();
}

void TTFTPConnectionPool::CancelAll() {
    std::lock_guard guard(lock_);
    for (auto& transfer : transfers_)
        transfer->Cancel();
}

void TTFTPConnectionPool::TransferReleased() {
    // Taking the lock orders this after the waiter's test of the finished flags: no wake-up is lost.
    { std::lock_guard guard(lock_); }
    transferEnded_.notify_all();
    if (OnTransferReleased)
        OnTransferReleased();
}

bool TTFTPConnectionPool::AnyFinishedLocked() const {
    return std::any_of(transfers_.begin(), transfers_.end(),
                       [](const auto& transfer) { return transfer->Finished(); });
}

bool TTFTPConnectionPool::WaitForAll(std::uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Cleanup();
        std::unique_lock guard(lock_);
        if (transfers_.empty())
            return true;
        // Woken as each transfer's thread returns; a finished one left is released by the next pass.
        if (!transferEnded_.wait_until(guard, deadline, [this] { return AnyFinishedLocked(); }))
            return false;
    }
}

} // namespace tarnvale
