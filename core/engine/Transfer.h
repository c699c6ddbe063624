#pragma once
// One accepted TFTP request on its own UDP port, run by one of the engine's event loops
// (core/engine/TransferEngine.h). The transfer holds what both directions share (the endpoint, the file's
// operations, the failures and the end with its report); the session and the file state of its
// direction are its driver's (core/DownloadDriver.h, core/UploadDriver.h).

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/FunctionRef.h"
#include "common/base/RootDirectory.h"
#include "common/base/Types.h"
#include "common/base/UniqueFd.h"
#include "core/engine/FileWorkers.h"
#include "core/protocol/TransferCore.h"
#include "core/engine/TransferDriver.h"
#include "core/engine/TransferEngine.h"
#include "core/engine/TransferPolicy.h"
#include "net/UDPSocket.h"

namespace tarnvale {


// Opened by a loop as it lets a transfer go, for a destructor that waits for that. Shared, so that
// the loop opens it without touching the transfer, which may be gone by then.
class TReleaseLatch {
public:
    void Open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void Wait() {
        std::unique_lock guard(lock_);
        opened_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

class TTFTPTransfer final : public TLoopTransfer, private TDriverHost {
public:
    using TNotification = std::function<void(TTFTPTransfer&)>;
    // A request for the listener that reached this transfer's endpoint on the listening port: packet
    // from sender, sent to localIP and that port.
    using TRequestHandoff = std::function<void(std::string_view packet, const sockaddr_storage& sender,
                                               const std::string& localIP, std::uint16_t port)>;

    // localIP is the address the request was sent to: the transfer answers from it (empty: the
    // routing table chooses). With a sharedPort the transfer answers from that port, the listening
    // one, instead of a port of its own.
    TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort,
                  TTransferDirection direction, std::string filename, std::string localPath, std::string mode,
                  const TTFTPOptions& requested, TTransferPolicy policy, const std::string& localIP = {},
                  std::uint16_t sharedPort = 0);
    // A transfer over the given endpoint (a simulated wire) instead of a UDP port of its own.
    TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort, TTransferDirection direction,
                  std::string filename, std::string localPath, std::string mode, const TTFTPOptions& requested,
                  const TTransferPolicy& policy, std::unique_ptr<TDatagramEndpoint> endpoint, std::uint16_t localPort);
    TTFTPTransfer(const TTFTPTransfer&) = delete;
    TTFTPTransfer& operator=(const TTFTPTransfer&) = delete;
    // Cancels a running transfer and waits until its loop has let go of it, before the endpoint and
    // the file are released.
    ~TTFTPTransfer();

    // Empty when the transfer's endpoint is ready; otherwise the reason, and the transfer must not run.
    const std::string& SetupError() const { return setupError_; }

    // Called once on the transfer's loop when it has ended, and at most every 250 ms with progress.
    TNotification OnFinished;
    TNotification OnProgress;
    // On a shared port: called on the transfer's loop with every datagram that is no part of the
    // transfer (see TakenAsRequest); nothing is answered when it is not set.
    TRequestHandoff OnRequest;

    // The root directory the server holds open. Without one (a transfer run on its own), the
    // transfer opens the configured root itself when it starts.
    void SetRootDirectory(std::shared_ptr<const TRootDirectory> root) { root_ = std::move(root); }
    // The file to download, opened already (by the worker that looked the request up): the transfer
    // then starts sending without a hand-off of its own to a worker.
    void SetOpenedFile(std::shared_ptr<const TOpenFile> file) { openedFile_ = std::move(file); }

    // Runs the transfer on one of the engine's loops (the shared engine's when none is given).
    bool Start(std::string& error, TTransferEngine* engine = nullptr);
    // Asks the transfer to end: it tells its client and ends as cancelled. Safe from any thread.
    void Cancel();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // True once a packet from the client reached the transfer's own port: from then on the client
    // has found the transfer and no longer re-sends its request. A packet still waiting in the port's
    // queue counts too: a client that keeps its port sends its final ACK and its next request at
    // once, and the listener may see the request before this transfer has read the ACK. Safe from
    // any thread while the transfer exists.
    bool HeardFromClient() const;

    // Read by the owner before Start, after Finished, or inside a notification.
    const TTransferStats& Stats() const { return stats_; }
    std::int32_t ID() const { return id_; }
    const std::string& ClientIP() const { return clientIP_; }
    std::uint16_t LocalPort() const { return localPort_; }
    // Served from the listening port rather than a port of its own.
    bool OnListeningPort() const { return sharedPort_ != 0; }
    // The options in force: decided from the request before the transfer runs, so that the owner may
    // read them at any time; only a download's size is added once its file is open.
    const TTFTPOptions& Negotiated() const { return driver_->Session().Negotiated(); }
    // The name the replaced file was kept under (conflict mode 1), relative to the root; empty
    // when the upload replaced nothing. Read once the transfer has finished.
    const std::string& KeptOldFileAs() const { return driver_->KeptOldFileAs(); }
    // The transfer failed because a file operation took longer than its budget, in seconds; 0
    // when it did not.
    std::uint32_t StalledOnFileSeconds() const {
        return stalledOnFile_ ? static_cast<std::uint32_t>(FileBudgetUs() / 1000000) : 0;
    }
    // The client sent an ERROR after the option acknowledgement and before any data: it only wanted
    // the options' answer (the file's size, most often). The state is then tsCancelled.
    bool EndedByClientAfterOAck() const { return driver_->Session().Report().EndedByClientAfterOAck; }

    // An upload's window that the system's largest receive buffer cannot hold, and the one taken
    // instead; Asked is 0 when the window fits.
    struct TWindowCut {
        std::uint16_t Asked = 0;
        std::uint16_t Taken = 0;
        // The net.core.rmem_max that would hold the window asked for.
        std::size_t MaxReceiveBufferNeeded = 0;
    };
    const TWindowCut& WindowCutToReceiveBuffer() const { return windowCut_; }

private:
    // What its loop asks of the transfer (TLoopTransfer).
    void Attach(int wakeFd) override { wakeFd_.store(wakeFd, std::memory_order_release); }
    int Handle() const override { return endpoint_->Handle(); }
    void Begin(TFileOpHost& loop, std::uint64_t key, std::uint64_t nowUs) override;
    void Readable(std::uint64_t nowUs) override;
    void TimerFired(std::uint64_t nowUs) override;
    bool StopRequested() const override { return stopRequested_.load(std::memory_order_acquire); }
    // A stop request reached the loop.
    void CancelNow(std::uint64_t nowUs) override;
    // A file operation came back from its worker.
    void FileDone(std::uint64_t nowUs, TFileOp& op) override;
    // The earliest of the session's deadline and that of the file operation under way; 0 for none.
    std::uint64_t DeadlineUs() const override;
    bool Closed() const override;
    void Fail(const char* text) override;
    // Closes the endpoint, which frees a port of its own at once (on a shared port, after taking the
    // requests still queued, which it then hands on); then marks the transfer finished.
    void Released() override;

    // What the driver of its direction asks of the transfer (TDriverHost).
    TDatagramEndpoint& Endpoint() override { return *endpoint_; }
    TTransferFileOps& FileOps() override { return fileOps_; }
    bool FailWith(const TFailure& failure) override;
    void Apply(std::uint64_t nowUs) override;
    void LeftoversRemoved() override;

    TSessionBase& Session() { return driver_->Session(); }
    // Carries out one action; false when the session was handed a follow-up event (a failure, the
    // commit's result), whose own actions then replace the rest.
    bool Carry(const TAction& action);
    void SendErrorPacket(const TAction& action);
    // The outcome is decided: what the driver must remove first goes, then the owner is told.
    void Finish();
    void ReportFinished();
    // What both constructors do once the endpoint is there. The file's path on the server is kept in
    // the statistics alone: a second copy of it would be a second allocation per transfer.
    void Prepare(std::string localPath);
    TSessionConfig MakeSessionConfig() const;
    // An upload's endpoint gets a receive buffer that holds a whole window, so that a window sent
    // back to back is not cut short by the kernel; where the system allows less, the window asked
    // for is reduced to what it holds, before the option acknowledgement names it.
    void FitWindowToReceiveBuffer(TSessionConfig& config);
    // The largest block size this client may negotiate: MaxBlockSize, or the route's MTU for 0.
    std::uint16_t BlockSizeCap() const;
    // Looks for the file below the root and has the driver open it, or refuse it.
    void OpenFile();
    // The time a file operation may take before its transfer gives up: the transfer's whole
    // budget of silence, RetryCount + 1 time-outs.
    std::uint64_t FileBudgetUs() const override;
    void GiveUpOnFile(std::uint64_t nowUs);
    // What the transfer still holds of its file goes to a worker, to be closed there.
    void ReleaseFile();
    void UpdateStats();
    void ReportProgress(std::uint64_t nowUs);
    // The name of this transfer's file below the root; false (errno set) when there is none.
    bool ResolveBelowRoot(std::string& relative);
    // On a shared port, whether a datagram belongs to the listener rather than to this transfer;
    // such a datagram is handed on now or, when it must wait for the endpoint to close, held.
    bool TakenAsRequest(std::string_view packet, const sockaddr_storage& sender, bool fromPeer, std::uint64_t nowUs);
    void HoldRequest(std::string_view packet, const sockaddr_storage& sender);
    void CloseSharedEndpoint();

    // Identity and policy.
    const std::int32_t id_;
    const std::string clientIP_;
    const std::uint16_t clientPort_;
    const TTransferDirection direction_;
    const std::string filename_;
    const std::string mode_;
    const TTFTPOptions requested_;
    const TTransferPolicy policy_;
    const std::string localIP_;
    const std::uint16_t sharedPort_;
    std::uint16_t localPort_ = 0;
    std::string setupError_;
    std::shared_ptr<const TRootDirectory> root_;
    std::shared_ptr<const TOpenFile> openedFile_;

    TTransferStats stats_;
    // Apart from the record: its three addresses would take the record past the size that the
    // allocator keeps ready per thread, and every transfer would pay for the slow path.
    std::unique_ptr<TUDPBlockSocket> socket_;
    std::unique_ptr<TDatagramEndpoint> injected_;
    TDatagramEndpoint* endpoint_ = nullptr; // the socket, or the endpoint given
    std::atomic<int> wakeFd_{-1}; // the loop's eventfd, for Cancel
    bool started_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    const std::shared_ptr<TReleaseLatch> released_ = std::make_shared<TReleaseLatch>();
    std::atomic<bool> heardFromClient_{false};
    // True while the loop takes datagrams off the endpoint: one may have left the queue without yet
    // being seen as the client's (see HeardFromClient).
    std::atomic<bool> receiving_{false};
    std::uint64_t lastProgressUs_ = 0;
    bool progressReported_ = false;
    std::string followUpText_; // the text of a failure the session is told about
    struct THeldRequest {
        std::string Packet;
        sockaddr_storage Sender;
    };
    std::vector<THeldRequest> heldRequests_;

    // The session of the one direction this transfer runs, with its file's state; the file itself
    // is reached only through operations on a worker.
    std::unique_ptr<TTransferDriver> driver_;
    TTransferFileOps fileOps_;
    bool opening_ = false;       // nothing has been sent yet that a datagram could answer
    bool finishPending_ = false; // the outcome waits for the driver's leftovers to be removed
    bool stalledOnFile_ = false;
    std::uint64_t idleDeadlineUs_ = 0; // a session deadline that came due and changed nothing
    TWindowCut windowCut_;
};

} // namespace tarnvale
