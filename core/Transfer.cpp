#include "core/Transfer.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "common/DateTime.h"
#include "common/Format.h"
#include "common/PathUtils.h"
#include "common/Settings.h"
#include "common/WorkerPool.h"
#include "core/Packet.h"
#include "lang/Lang.h"
#include "net/ReplyEndpoint.h"
#include "net/PathMtu.h"

namespace tarnvale {

namespace {

constexpr std::uint64_t ProgressIntervalMs = 250;
// When the route's MTU cannot be learnt, blocks are sized for the most common link.
constexpr int FallbackMtu = 1500;

std::uint8_t ClampTimeoutSeconds(std::int32_t seconds) {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(seconds, 1, 255));
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty())
        return;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Where the server keeps its files is nobody's business but the operator's: a text bound for the
// client names the file as the client asked for it, and nothing below the root by its full path.
// The full text stays in the statistics, and so in the log.
std::string WithoutServerPaths(std::string text, const std::string& localPath, const std::string& requested,
                               const std::string& root) {
    ReplaceAll(text, localPath, requested);
    const std::string written = TPathUtils::CombinePath(root, "");
    const std::string expanded =
        TPathUtils::ExpandPath(written, TPathUtils::CurrentDirectory(), TPathUtils::HomeDirectory());
    for (const std::string& prefix : {written, expanded})
        if (prefix.size() > 1) // a root of "/" leaves nothing to hide, and every slash to keep
            ReplaceAll(text, prefix, "");
    return text;
}

} // namespace

TTFTPTransfer::TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort,
                             TTransferDirection direction, std::string filename, std::string localPath,
                             std::string mode, const TTFTPOptions& requested, const TSettings& settings,
                             const std::string& localIP)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), localPath_(std::move(localPath)), mode_(std::move(mode)),
      requested_(requested), settings_(settings),
      retryCount_(std::max<std::int32_t>(settings.RetryCount, 0)) {
    // Without a "timeout" option the configured time-out applies, whatever else the client asked for.
    negotiated_.Timeout = ClampTimeoutSeconds(settings.TimeoutSeconds);

    stats_.TransferID = id_;
    stats_.Filename = filename_;
    stats_.LocalPath = localPath_;
    stats_.ClientIP = clientIP_;
    stats_.ClientPort = clientPort_;
    stats_.Direction = direction_;
    stats_.StartTime = stats_.LastActivity = NowLocal();

    const TPortRange range = TransferPortRange(settings);
    switch (OpenReplyEndpoint(socket_, localIP, clientIP_, clientPort_, range)) {
    case TReplyEndpoint::Ready:
        break;
    case TReplyEndpoint::RangeExhausted:
        setupError_ =
            Format(Translate("No free port in the transfer port range %d-%d"), range.First, range.Last);
        break;
    case TReplyEndpoint::Failed:
        setupError_ = socket_.LastErrorText();
        break;
    }
    localPort_ = socket_.LocalPort();
    stats_.LocalPort = localPort_;
}

TTFTPTransfer::~TTFTPTransfer() {
    if (started_ && !Finished()) {
        Cancel();
        // A cancelled transfer ends within milliseconds; its last act is to set the flag, so
        // nothing touches this object once it is seen.
        while (!Finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.Join();
    CloseFile();
}

bool TTFTPTransfer::Start(std::string& error, TWorkerPool* workers) {
    if (!setupError_.empty()) {
        error = setupError_;
        return false;
    }
    started_ = workers != nullptr ? workers->Run([this] { Execute(); }, error)
                                  : thread_.Start([this] { Execute(); }, StackSize, error);
    return started_;
}

void TTFTPTransfer::Cancel() {
    stopRequested_.store(true, std::memory_order_release);
    socket_.Wake();
}

void TTFTPTransfer::Execute() {
    try {
        RunPath();
    } catch (const std::exception& error) {
        failureText_ = error.what();
        stats_.State = tsFailed;
        stats_.ErrorMessage = error.what();
    } catch (...) {
        failureText_ = "Unknown error";
        stats_.State = tsFailed;
        stats_.ErrorMessage = failureText_;
    }
    CloseFile();
    upload_.Discard();
    NotifyFinished();
    // An upload lingers after its end is reported, to answer a repeated final block.
    if (dallyPending_) {
        try {
            Dally();
        } catch (...) {
        }
    }
    finished_.store(true, std::memory_order_release);
}

void TTFTPTransfer::RunPath() {
    // One receive buffer per thread, kept across the transfers it runs: 64 KiB allocated and freed
    // for every transfer cost more than a short transfer's own work.
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    receiveBuffer_ = buffer.get();
    if (direction_ == tdGet)
        RunDownload();
    else if (direction_ == tdPut)
        RunUpload();
}

bool TTFTPTransfer::HeardFromClient() const {
    if (heardFromClient_.load(std::memory_order_acquire))
        return true;
    int queued = 0;
    return socket_.IsOpen() && ::ioctl(socket_.Handle(), FIONREAD, &queued) == 0 && queued > 0;
}

void TTFTPTransfer::NotifyFinished() {
    UpdateStats();
    if (OnFinished)
        OnFinished(*this);
}

bool TTFTPTransfer::SendPacket(std::string_view packet) {
    if (socket_.SendDatagram(packet))
        return true;
    failureText_ = socket_.LastErrorText();
    return false;
}

void TTFTPTransfer::SendError(std::uint8_t code, const std::string& text) {
    BuildErrorPacket(sendBuffer_, code,
                     WithoutServerPaths(text, localPath_, filename_, settings_.RootDirectory));
    SendPacket(sendBuffer_);
    stats_.ErrorCode = code;
    stats_.ErrorMessage = text;
}

bool TTFTPTransfer::SendOAck() {
    BuildOAckPacket(sendBuffer_, negotiated_);
    return SendPacket(sendBuffer_);
}

bool TTFTPTransfer::SendAck(std::uint32_t block) {
    BuildAckPacket(sendBuffer_, WireBlock(block));
    return SendPacket(sendBuffer_);
}

void TTFTPTransfer::EndCancelled() {
    // The client is told at once, so that it does not wait through its own time-outs.
    SendError(0, "Transfer cancelled");
    stats_.State = tsCancelled;
}

void TTFTPTransfer::RejectStranger() {
    // Only the client's address and port belong to this transfer; anyone else is told so and
    // otherwise ignored.
    std::string packet;
    BuildErrorPacket(packet, 5, "Unknown transfer ID");
    socket_.SendToSender(packet);
}

TTFTPTransfer::TWait TTFTPTransfer::AwaitClientPacket(std::uint64_t deadline, std::string_view& packet) {
    for (;;) {
        if (StopRequested())
            return TWait::Cancelled;
        const std::uint64_t now = MonotonicMs();
        const int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
        std::size_t length = 0;
        if (!socket_.Receive(remaining, receiveBuffer_, MaxDatagramSize, length)) {
            switch (socket_.LastError()) {
            case SocketErrorTimedOut:
                return TWait::TimedOut;
            case SocketErrorWoken:
                return TWait::Cancelled;
            case SocketErrorEmptyDatagram:
                continue;
            default:
                failureText_ = socket_.LastErrorText();
                return TWait::Failed;
            }
        }
        if (!socket_.SenderIsPeer()) {
            RejectStranger();
            continue;
        }
        if (!heardFromClient_.load(std::memory_order_relaxed))
            heardFromClient_.store(true, std::memory_order_release);
        packet = std::string_view(receiveBuffer_, length);
        return TWait::Packet;
    }
}

void TTFTPTransfer::RecordPeerError(std::string_view packet) {
    std::uint8_t code = 0;
    std::string message;
    ParseErrorPacket(packet, code, message);
    stats_.ErrorCode = code;
    stats_.ErrorMessage = std::move(message);
}

TTFTPTransfer::TExchange TTFTPTransfer::Exchange(FunctionRef<TVerdict(std::string_view)> judge,
                                                 FunctionRef<bool()> resend, bool resendAfterLast,
                                                 const TProbe* probe) {
    for (int attempt = 0; attempt <= retryCount_; ++attempt) {
        const std::uint64_t start = MonotonicMs();
        const std::uint64_t deadline = start + static_cast<std::uint64_t>(TimeoutMs());
        std::uint64_t probeAt =
            probe != nullptr ? start + static_cast<std::uint64_t>(probe->AfterMs) : deadline;
        for (;;) {
            std::string_view packet;
            const TWait wait = AwaitClientPacket(std::min(deadline, probeAt), packet);
            if (wait == TWait::Cancelled)
                return TExchange::Cancelled;
            if (wait == TWait::Failed)
                return TExchange::Failed;
            if (wait == TWait::TimedOut && probeAt < deadline) {
                probe->Send();
                probeAt = deadline;
                continue;
            }
            if (wait == TWait::TimedOut)
                break;
            if (GetOpcode(packet) == opERROR) {
                RecordPeerError(packet);
                return TExchange::PeerError;
            }
            const TVerdict verdict = judge(packet);
            if (verdict == TVerdict::Accept)
                return TExchange::Accepted;
            if (verdict == TVerdict::Abort)
                return TExchange::Aborted;
        }
        ++retryCounter_;
        if (attempt < retryCount_ || resendAfterLast) {
            if (StopRequested())
                return TExchange::Cancelled;
            if (!resend())
                return TExchange::Aborted;
        }
    }
    return TExchange::TimedOut;
}

bool TTFTPTransfer::Settle(TExchange result) {
    switch (result) {
    case TExchange::Accepted:
        return true;
    case TExchange::PeerError:
    case TExchange::Failed:
        stats_.State = tsFailed;
        return false;
    case TExchange::TimedOut:
        stats_.State = tsTimedOut;
        return false;
    case TExchange::Cancelled:
        EndCancelled();
        return false;
    case TExchange::Aborted:
        return false;
    }
    return false;
}

std::uint16_t TTFTPTransfer::BlockSizeCap() const {
    if (settings_.MaxBlockSize != 0)
        return std::clamp<std::uint16_t>(settings_.MaxBlockSize, 8, MaxNegotiatedBlockSize);
    // 0: every DATA datagram must cross the route to the client unfragmented.
    const TPathMtu path = RouteMtu(clientIP_);
    return BlockSizeForMtu(path.Mtu > 0 ? path.Mtu : FallbackMtu, path.IPv6);
}

void TTFTPTransfer::ApplyRequestedOptions() {
    const std::uint16_t maxBlock = requested_.HasBlockSize ? BlockSizeCap() : MaxNegotiatedBlockSize;
    negotiated_ = NegotiateOptions(requested_, maxBlock, 255, settings_.MaxWindowSize);
    if (!requested_.HasTimeout)
        negotiated_.Timeout = ClampTimeoutSeconds(settings_.TimeoutSeconds);
}

int TTFTPTransfer::TimeoutMs() const {
    // A client may ask for quicker retransmission, never for a longer stay: however long its
    // "timeout", the transfer retransmits at least as often as the server's own time-out, so that
    // RetryCount + 1 waits never hold a connection slot longer than the server's own budget.
    return std::min(negotiated_.Timeout, ClampTimeoutSeconds(settings_.TimeoutSeconds)) * 1000;
}

void TTFTPTransfer::EndByClientAfterOAck() {
    // A client may end the exchange right after the option acknowledgement, having learnt what it
    // wanted (firmware asks for "tsize" first and aborts with ERROR 8): not a failure of either side.
    endedByClientAfterOAck_ = true;
    stats_.State = tsCancelled;
}

void TTFTPTransfer::UpdateStats() {
    // The byte count is kept exact where blocks are sent or written; a product of block size and
    // block count would misreport every file that is not a whole number of blocks.
    stats_.BlockCount = currentBlock_;
    stats_.BlockSize = negotiated_.BlockSize;
    stats_.LastActivity = NowLocal();
    stats_.Retries = retryCounter_;
}

void TTFTPTransfer::ReportProgress() {
    const std::uint64_t now = MonotonicMs();
    if (lastProgressTick_ != 0 && now - lastProgressTick_ < ProgressIntervalMs)
        return;
    lastProgressTick_ = now;
    UpdateStats();
    if (OnProgress)
        OnProgress(*this);
}

} // namespace tarnvale
