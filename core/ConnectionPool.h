#pragma once
// The registry of running transfers: admission against the global and per-address limits, numbering,
// start and end announcements, and the release of transfers whose threads have ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Types.h"
#include "common/WorkerPool.h"
#include "core/Transfer.h"

namespace tarnvale {

class TSettings;

class TTFTPConnectionPool {
public:
    std::function<void(const TLogEntry&)> OnLog;
    std::function<void(const TTransferStats&)> OnTransferStarted;
    std::function<void(const TTransferStats&)> OnTransferProgress;
    std::function<void(const TTransferStats&)> OnTransferEnded;

    explicit TTFTPConnectionPool(const TSettings& settings);
    TTFTPConnectionPool(const TTFTPConnectionPool&) = delete;
    TTFTPConnectionPool& operator=(const TTFTPConnectionPool&) = delete;
    // Cancels every transfer, waits up to 5 s for them, then releases them all.
    ~TTFTPConnectionPool();

    // Admits and starts a transfer. Null when refused: refusalText then holds the reason for the
    // client (a limit), or error holds why the transfer could not be set up.
    TTFTPTransfer* AddTransfer(const std::string& clientIP, std::uint16_t clientPort,
                               TTransferDirection direction, const std::string& filename,
                               const std::string& localPath, const std::string& mode,
                               const TTFTPOptions& options, std::string& refusalText, std::string& error);
    // The root directory the server holds open; every transfer admitted afterwards works beneath it.
    void SetRootDirectory(std::shared_ptr<const TRootDirectory> root) { root_ = std::move(root); }
    int ActiveCount();
    int AddressCount(const std::string& clientIP);
    void Cleanup();
    void CancelAll();
    bool WaitForAll(std::uint32_t timeoutMs);

private:
    void TransferComplete(TTFTPTransfer& transfer);
    void TransferProgress(TTFTPTransfer& transfer);
    void ReleaseAddress(const std::string& clientIP);
    void Log(TLogLevel level, const std::string& message, const std::string& clientIP,
             const std::string& filename, TTransferDirection direction, std::int64_t bytes = 0);

    const TSettings& settings_;
    // Declared first so that it outlives every transfer that runs on one of its workers.
    TWorkerPool workers_;
    std::mutex lock_;
    std::vector<std::unique_ptr<TTFTPTransfer>> transfers_;
    std::unordered_map<std::string, std::int32_t> addressCounts_;
    std::int32_t nextID_ = 1;
    std::shared_ptr<const TRootDirectory> root_;
};

} // namespace tarnvale
