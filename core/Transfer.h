#pragma once
// One accepted TFTP request, carried out on its own thread and its own UDP port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/FunctionRef.h"
#include "common/RootDirectory.h"
#include "common/Thread.h"
#include "common/Types.h"
#include "common/UniqueFd.h"
#include "core/UploadFile.h"
#include "net/UDPSocket.h"

namespace tarnvale {

class TSettings;
class TWorkerPool;

class TTFTPTransfer {
public:
    using TNotification = std::function<void(TTFTPTransfer&)>;
    static constexpr std::size_t StackSize = 4 * 1024 * 1024;

    // localIP is the address the request was sent to: the transfer answers from it (empty: the
    // routing table chooses).
    TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort,
                  TTransferDirection direction, std::string filename, std::string localPath, std::string mode,
                  const TTFTPOptions& requested, const TSettings& settings, const std::string& localIP = {});
    TTFTPTransfer(const TTFTPTransfer&) = delete;
    TTFTPTransfer& operator=(const TTFTPTransfer&) = delete;
    // Stops a running thread and waits for it before the endpoint and the file are released.
    ~TTFTPTransfer();

    // Empty when the transfer's endpoint is ready; otherwise the reason, and the transfer must not run.
    const std::string& SetupError() const { return setupError_; }

    // Called once on the transfer's thread when it has ended, and at most every 250 ms with progress.
    TNotification OnFinished;
    TNotification OnProgress;

    // The root directory the server holds open. Without one (a transfer run on its own), the
    // transfer opens the configured root itself when it starts.
    void SetRootDirectory(std::shared_ptr<const TRootDirectory> root) { root_ = std::move(root); }

    // Runs the transfer on a worker of the pool, or on a thread of its own when none is given.
    bool Start(std::string& error, TWorkerPool* workers = nullptr);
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
    const TTFTPOptions& Negotiated() const { return negotiated_; }
    // The client sent an ERROR after the option acknowledgement and before any data: it only wanted
    // the options' answer (the file's size, most often). The state is then tsCancelled.
    bool EndedByClientAfterOAck() const { return endedByClientAfterOAck_; }

private:
    enum class TWait { Packet, TimedOut, Cancelled, Failed };
    enum class TVerdict { Ignore, Accept, Abort };
    // Aborted: a step already ended the transfer with its own outcome.
    enum class TExchange { Accepted, PeerError, TimedOut, Cancelled, Failed, Aborted };
    // Sent once per attempt when the answer is overdue but the time-out is still far: it makes the
    // peer say where it stands without waiting out the whole time-out.
    struct TProbe {
        FunctionRef<void()> Send;
        int AfterMs;
    };

    void Execute();
    void RunPath();
    void NotifyFinished();

    // Packet input and output.
    bool SendPacket(std::string_view packet);
    void SendError(std::uint8_t code, const std::string& text);
    bool SendOAck();
    bool SendAck(std::uint32_t block);
    TWait AwaitClientPacket(std::uint64_t deadline, std::string_view& packet);
    void RejectStranger();
    void RecordPeerError(std::string_view packet);
    // The one retry mechanism of both directions: waits for a packet that judge accepts, through up
    // to RetryCount + 1 time-outs, calling resend after each time-out but the last (and after the last
    // too when resendAfterLast is set). Packets that judge ignores neither end nor extend a wait; a
    // resend that returns false, or a judge that aborts, ends the exchange at once.
    TExchange Exchange(FunctionRef<TVerdict(std::string_view)> judge, FunctionRef<bool()> resend,
                       bool resendAfterLast = false, const TProbe* probe = nullptr);
    // Sets the outcome of an exchange that did not bring the awaited packet; true when it did.
    bool Settle(TExchange result);
    // The options in force for a request that carries any: the negotiated ones, and the configured
    // time-out unless the client asked for another.
    void ApplyRequestedOptions();
    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    void EndCancelled();
    void EndByClientAfterOAck();
    // The wait for each answer: the negotiated time-out, never longer than the configured one.
    int TimeoutMs() const;
    // The largest block size this client may negotiate: MaxBlockSize, or the route's MTU for 0.
    std::uint16_t BlockSizeCap() const;

    // Progress.
    void UpdateStats();
    void ReportProgress();

    // The name of this transfer's file below the root; false (errno set) when there is none.
    bool ResolveBelowRoot(std::string& relative);

    // Download path.
    void RunDownload();
    bool OpenForRead();
    bool NegotiateDownload();
    // Reads count blocks from the first one on into blockData_; length is how many bytes there were.
    bool ReadBlocks(std::uint32_t first, std::size_t count, std::size_t& length);
    bool SendWindow(std::uint32_t first, std::uint32_t& last, std::uint32_t& finalBlock, bool isResend);
    void CloseFile() { file_.Reset(); }
    void RecordWindowRtt(std::uint64_t sampleUs, bool ofWindow);
    // Milliseconds after a paced window to probe its tail; negative: no probe.
    int ProbeDelayMs() const;
    // After each paced window: how it went sets the pause between bursts and the probe's delay.
    void AdaptPacing(bool wholeWindowAcknowledged, bool probed, bool timedOut, std::uint64_t sampleUs);

    // Upload path.
    void RunUpload();
    bool StartUpload();
    bool AcknowledgeProgress();
    void RepeatAcknowledgement();
    TVerdict TakeDataPacket(std::string_view packet);
    void StoreBlock(std::uint32_t block, std::string_view payload);
    bool WriteInOrder(std::string_view payload);
    bool FlushRing();
    bool ExceedsSizeLimit() const;
    void FinishUpload();
    void Dally();

    // Identity and settings.
    const std::int32_t id_;
    const std::string clientIP_;
    const std::uint16_t clientPort_;
    const TTransferDirection direction_;
    const std::string filename_;
    const std::string localPath_;
    const std::string mode_;
    const TTFTPOptions requested_;
    const TSettings& settings_;
    const int retryCount_;
    std::uint16_t localPort_ = 0;
    std::string setupError_;
    std::shared_ptr<const TRootDirectory> root_;

    TTFTPOptions negotiated_;
    TTransferStats stats_;
    TUDPBlockSocket socket_;
    TThread thread_;
    bool started_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> heardFromClient_{false};
    std::uint32_t currentBlock_ = 0;
    std::uint32_t retryCounter_ = 0;
    std::string failureText_;
    std::uint64_t lastProgressTick_ = 0;
    bool endedByClientAfterOAck_ = false;

    // Buffers reused for the whole transfer: no allocation per packet.
    char* receiveBuffer_ = nullptr; // the running thread's own, see RunPath
    std::string sendBuffer_;
    std::vector<char> blockData_;
    std::vector<char> blockHeaders_;
    std::vector<TDatagramParts> datagrams_;

    // Download state.
    UniqueFd file_;
    std::int64_t fileSize_ = 0;
    long burstPauseNs_ = 100 * 1000;         // between bursts of a large window
    std::uint64_t smoothedWindowRttUs_ = 0;  // from the last block of a window to its ACK; 0: unknown
    std::uint64_t windowRttDeviationUs_ = 0; // the mean deviation of that round trip
    int probeBackoff_ = 1;                   // stretches the probe's delay after probed windows
    bool windowRttMeasured_ = false;         // else the round trip is the OACK's, or unknown

    // Upload state.
    struct TBufferedBlock {
        std::uint32_t BlockNumber = 0;
        std::string Data;
        bool Valid = false;
    };
    static constexpr std::uint32_t RingSize = 64;
    TUploadFile upload_;
    std::vector<TBufferedBlock> ring_;
    std::uint32_t nextExpected_ = 1;
    std::uint32_t lastWritten_ = 0;
    std::uint32_t lastAcked_ = 0;
    std::uint32_t reAckedFor_ = UINT32_MAX;
    bool uploadDone_ = false;
    bool dataReceived_ = false; // any DATA packet, in order or not
    bool dallyPending_ = false;
};

} // namespace tarnvale
