#pragma once
// The registry of running transfers: admission against the global and per-address limits, numbering,
// start and end announcements, and the release of transfers that have ended.

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/Types.h"
#include "core/Metrics.h"
#include "core/engine/Transfer.h"
#include "core/engine/TransferEngine.h"

namespace tarnvale {

class TSettings;

class TTFTPConnectionPool {
public:
    std::function<void(const TLogEntry&)> OnLog;
    std::function<void(const TTransferStats&)> OnTransferStarted;
    std::function<void(const TTransferStats&)> OnTransferProgress;
    std::function<void(const TTransferStats&)> OnTransferEnded;
    // Receives the log entries of refused admissions and of repeated requests instead of OnLog, when
    // set (the server summarises floods of them).
    std::function<void(const TLogEntry&)> OnRefusal;
    // On a loop's thread, each time a transfer has let go of everything it held (its port, its
    // descriptors): set before the first transfer starts.
    std::function<void()> OnTransferReleased;
    // Given to every transfer served from the listening port (see TTFTPTransfer::OnRequest).
    TTFTPTransfer::TRequestHandoff OnRequest;

    explicit TTFTPConnectionPool(const TSettings& settings);
    TTFTPConnectionPool(const TTFTPConnectionPool&) = delete;
    TTFTPConnectionPool& operator=(const TTFTPConnectionPool&) = delete;
    // Cancels every transfer, waits up to 5 s for them, then releases them all.
    ~TTFTPConnectionPool();

    // Admits and starts a transfer that answers from localIP (the address the request was sent to)
    // and, when sharedPort is set, from that port (the listening one) instead of a port of its own.
    // Null when refused: refusalText then holds the reason for the client (a limit), or error holds
    // why the transfer could not be set up (or, with fewer descriptors than the configured limit
    // needs, that they are all in use); with both empty the request is a repeat (see
    // IsRepeatedRequest) and is to be dropped without an answer. A download's file opened ahead
    // (openedFile) is taken by the transfer admitted, and left with the caller otherwise.
    TTFTPTransfer* AddTransfer(const std::string& clientIP, std::uint16_t clientPort,
                               TTransferDirection direction, const std::string& filename,
                               const std::string& localPath, const std::string& mode,
                               const TTFTPOptions& options, std::string& refusalText, std::string& error,
                               const std::string& localIP = {}, std::uint16_t sharedPort = 0,
                               std::shared_ptr<const TOpenFile>* openedFile = nullptr);
    // The root directory the server holds open; every transfer admitted afterwards works beneath it.
    void SetRootDirectory(std::shared_ptr<const TRootDirectory> root) { root_ = std::move(root); }
    // Transfers not yet released, ended ones included.
    int ActiveCount();
    // Transfers still exchanging data: only these count against the limits.
    int RunningCount();
    int AddressCount(const std::string& clientIP);
    // True when a transfer for this client address and port is running and has not yet heard from
    // its client: a request from there is the same request sent again because the answer was late.
    // Once the client has answered its transfer, a request from its port is a new one (clients that
    // keep their port for the next file send it right after the final acknowledgement). With
    // SinglePort, any running transfer of that address and port makes it a repeat: such a request
    // reaches the listener only through the transfer, which has then seen it while it still ran.
    bool IsRepeatedRequest(const std::string& clientIP, std::uint16_t clientPort);
    // Caps the global limit below MaxConnections, for what the process's resources can carry.
    void SetTransferCapacity(std::int32_t capacity);
    // Transfers admitted from now on wait this long for their client instead of TimeoutSeconds (0:
    // the configured time-out again). The configuration speaks whole seconds; a test that runs many
    // time-outs wants fractions of one.
    void SetTransferTimeoutUs(std::uint64_t timeoutUs);
    void Cleanup();
    void CancelAll();
    // The loops the transfers run on; the server's listeners run on them too.
    TTransferEngine& Engine() { return engine_; }
    bool WaitForAll(std::uint32_t timeoutMs);
    // What the transfers and the server count for monitoring.
    TMetrics& Metrics() { return metrics_; }

private:
    void TransferComplete(TTFTPTransfer& transfer);
    void TransferProgress(TTFTPTransfer& transfer);
    // On a loop, once it has let a transfer go for good: wakes WaitForAll.
    void TransferReleased();
    bool AnyFinishedLocked() const;
    void ReleaseSlot(TTFTPTransfer& transfer);
    bool IsRepeatedRequestLocked(const std::string& clientIP, std::uint16_t clientPort) const;
    std::int32_t AddressCountLocked(const std::string& clientIP) const;
    // Whether a request from the address would now be refused for a limit.
    bool LimitReached(const std::string& clientIP);
    // On a loop: takes the answers already queued for the address's transfers of that loop, so that
    // a transfer whose final ACK waits there ends (and frees its slot) before admission counts it.
    void ReadClientAnswers(const std::string& clientIP);
    std::int32_t GlobalLimit() const;
    void LogRefusal(TLogLevel level, std::string message, const std::string& clientIP,
                    const std::string& filename, TTransferDirection direction);
    // The options in force and the average rate, at debug level.
    void LogNegotiation(const TTFTPTransfer& transfer, const TTransferStats& stats);
    void Log(TLogLevel level, std::string message, const std::string& clientIP, const std::string& filename,
             TTransferDirection direction, std::int64_t bytes = 0);

    const TSettings& settings_;
    // Before the engine: the loops count into it until they are gone.
    TMetrics metrics_;
    // Before the engine: a loop signals the end of a transfer through them until the loops are gone.
    std::mutex lock_;
    std::condition_variable transferEnded_;
    // Declared before the transfers so that it outlives every transfer that runs on one of its loops.
    TTransferEngine engine_;
    std::vector<std::unique_ptr<TTFTPTransfer>> transfers_;
    std::unordered_map<std::string, std::int32_t> addressCounts_;
    // The latest running transfer of each client address and port.
    std::map<std::pair<std::string, std::uint16_t>, TTFTPTransfer*> runningClients_;
    std::int32_t running_ = 0;
    std::int32_t capacity_ = INT32_MAX;
    std::uint64_t timeoutUs_ = 0;
    std::int32_t nextID_ = 1;
    std::shared_ptr<const TRootDirectory> root_;
};

} // namespace tarnvale
