#pragma once
// One accepted TFTP request on its own UDP port: the driver of its protocol session, run by one of
// the engine's event loops (core/TransferEngine.h).

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FunctionRef.h"
#include "common/RootDirectory.h"
#include "common/Types.h"
#include "common/UniqueFd.h"
#include "core/FileWorkers.h"
#include "core/TransferCore.h"
#include "core/TransferEngine.h"
#include "core/TransferPolicy.h"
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

class TTFTPTransfer final : public TLoopTransfer {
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
                  const TTFTPOptions& requested, const TTransferPolicy& policy, const std::string& localIP = {},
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
    const TTFTPOptions& Negotiated() const { return negotiated_; }
    // The name the replaced file was kept under (conflict mode 1), relative to the root; empty
    // when the upload replaced nothing. Read once the transfer has finished.
    const std::string& KeptOldFileAs() const { return keptOldFileAs_; }
    // The transfer failed because a file operation took longer than its budget, in seconds; 0
    // when it did not.
    std::uint32_t StalledOnFileSeconds() const {
        return stalledOnFile_ ? static_cast<std::uint32_t>(FileBudgetUs() / 1000000) : 0;
    }
    // The client sent an ERROR after the option acknowledgement and before any data: it only wanted
    // the options' answer (the file's size, most often). The state is then tsCancelled.
    bool EndedByClientAfterOAck() const { return session_ != nullptr && session_->Report().EndedByClientAfterOAck; }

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

    // A run of DATA blocks the session asked for, waiting for its bytes to be read.
    struct TBlocks {
        std::uint32_t FirstBlock = 0;
        std::uint32_t Count = 0;
        std::int64_t Offset = 0;
        std::size_t Length = 0;
        bool Critical = false;
    };

    // The actions the driver carries out for its session.
    void Apply(std::uint64_t nowUs);
    // Carries out one action; false when the session was handed a follow-up event (a failure, the
    // commit's result), whose own actions then replace the rest.
    bool Carry(const TAction& action);
    bool SendBlocks(const TAction& action);
    // Sends blocks whose bytes are all read; false when the session was told of a failure.
    bool SendFromCache(const TBlocks& blocks);
    void SendErrorPacket(const TAction& action);
    // The outcome is decided: an upload's temporary file is removed first, then the owner told.
    void Finish();
    void ReportFinished();
    // What both constructors do once the endpoint is there.
    void Prepare();
    TSessionConfig MakeSessionConfig() const;
    // An upload's endpoint gets a receive buffer that holds a whole window, so that a window sent
    // back to back is not cut short by the kernel; where the system allows less, the window asked
    // for is reduced to what it holds, before the option acknowledgement names it.
    void FitWindowToReceiveBuffer();
    // The largest block size this client may negotiate: MaxBlockSize, or the route's MTU for 0.
    std::uint16_t BlockSizeCap() const;
    // File operations, carried out one at a time and in order by the host (a worker).
    void StartOpen();
    std::shared_ptr<TFileOp> NewFileOp(TFileOpKind kind);
    void QueueFileOp(std::shared_ptr<TFileOp> op);
    void DispatchFileOp();
    // The time a file operation may take before its transfer gives up: the transfer's whole
    // budget of silence, RetryCount + 1 time-outs.
    std::uint64_t FileBudgetUs() const;
    void GiveUpOnFile(std::uint64_t nowUs);
    // A download whose file did not open: not found, not readable (an access violation that tells
    // nothing of the file), or the system's reason.
    void RefuseUnopenedDownload(int reason);
    void Opened(std::uint64_t nowUs, TFileOp& op);
    void ReadDone(std::uint64_t nowUs, TFileOp& op);
    // Reads on from the end of what is read, so that the two windows after the furthest asked for
    // are read before they are asked for.
    void ReadAhead();
    // Takes the bytes up to end from the page cache without waiting; false when they are not all there.
    bool ReadCachedNow(std::int64_t end);
    std::int64_t CacheEnd() const { return cacheOffset_ + cachedBytes_; }
    std::size_t ReadAheadBytes() const;
    std::size_t WindowBytes() const {
        return std::size_t{negotiated_.BlockSize} * std::max<std::uint16_t>(negotiated_.WindowSize, 1);
    }
    void QueueWrite();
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
    const std::string localPath_;
    const std::string mode_;
    const TTFTPOptions requested_;
    const TTransferPolicy policy_;
    const std::string localIP_;
    const std::uint16_t sharedPort_;
    std::uint16_t localPort_ = 0;
    std::string setupError_;
    std::shared_ptr<const TRootDirectory> root_;

    TTransferStats stats_;
    TUDPBlockSocket socket_;
    std::unique_ptr<TDatagramEndpoint> injected_;
    TDatagramEndpoint* endpoint_ = &socket_; // the socket, or the endpoint given
    std::atomic<int> wakeFd_{-1}; // the loop's eventfd, for Cancel
    std::uint64_t loopKey_ = 0;     // its name on its loop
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

    // The protocol of the one direction this transfer runs, and its files.
    std::optional<TDownloadSession> download_;
    std::optional<TUploadSession> uploadSession_;
    TSessionBase* session_ = nullptr;
    TSessionConfig sessionConfig_;
    TTFTPOptions negotiated_;

    // The file, reached only through operations on a worker.
    TFileOpHost* loop_ = nullptr;
    std::shared_ptr<TTransferFile> file_;
    std::shared_ptr<TFileOp> opInFlight_;
    std::deque<std::shared_ptr<TFileOp>> queuedOps_;
    bool opening_ = false;
    // A download's bytes read ahead, from cacheOffset_ on, in the pieces the reads brought (kept as
    // they came, never copied), and the blocks waiting for more.
    struct TPiece {
        std::unique_ptr<char[]> Bytes;
        std::size_t Size = 0;
    };
    std::deque<TPiece> pieces_;
    std::int64_t cacheOffset_ = 0;
    std::int64_t cachedBytes_ = 0;
    std::int64_t fileSize_ = 0;
    std::vector<TBlocks> waitingBlocks_;
    std::int64_t requestedEnd_ = 0; // the end of the furthest blocks asked for
    bool readQueued_ = false;
    bool readNowWorks_ = true; // the file system takes reads that never wait
    // An upload's bytes gathered for the next write.
    std::string pendingWrite_;
    bool temporaryFile_ = false; // an upload's temporary file exists
    std::string keptOldFileAs_;
    bool finishPending_ = false; // the outcome waits for the temporary file's removal
    bool stalledOnFile_ = false;
    std::uint64_t idleDeadlineUs_ = 0; // a session deadline that came due and changed nothing
    TWindowCut windowCut_;
};

} // namespace tarnvale
