#include "core/engine/Transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/PathUtils.h"
#include "core/engine/DownloadDriver.h"
#include "core/protocol/Packet.h"
#include "core/engine/TransferEngine.h"
#include "core/engine/UploadDriver.h"
#include "lang/Lang.h"
#include "net/ReplyEndpoint.h"
#include "net/PathMtu.h"
#include "net/ReceiveBuffer.h"

namespace tarnvale {

namespace {

constexpr std::uint64_t ProgressIntervalUs = 250 * 1000;
// When the route's MTU cannot be learnt, blocks are sized for the most common link.
constexpr int FallbackMtu = 1500;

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
                             std::string mode, const TTFTPOptions& requested, TTransferPolicy policy,
                             const std::string& localIP, std::uint16_t sharedPort)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), mode_(std::move(mode)),
      requested_(requested), policy_(std::move(policy)), localIP_(localIP), sharedPort_(sharedPort),
      socket_(std::make_unique<TUDPBlockSocket>()), endpoint_(socket_.get()) {
    TUDPBlockSocket& socket = *socket_;
    const TPortRange range = policy_.Ports;
    const TReplyEndpoint endpoint = sharedPort_ != 0
                                        ? OpenSharedPortEndpoint(socket, localIP, sharedPort_, clientIP_, clientPort_)
                                        : OpenReplyEndpoint(socket, localIP, clientIP_, clientPort_, range);
    switch (endpoint) {
    case TReplyEndpoint::Ready:
        break;
    case TReplyEndpoint::RangeExhausted:
        setupError_ =
            Format(Translate("No free port in the transfer port range %d-%d"), range.First, range.Last);
        break;
    case TReplyEndpoint::Failed:
        setupError_ = socket.LastErrorText();
        break;
    }
    localPort_ = socket.LocalPort();
    const int family = socket.PeerAddress().ss_family;
    if (setupError_.empty() && family != AF_INET && family != AF_INET6)
        setupError_ = SystemErrorText(EINVAL);
    Prepare(std::move(localPath));
    if (!setupError_.empty())
        FailWith({TFailure::TKind::Setup, setupError_});
}

TTFTPTransfer::TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort,
                             TTransferDirection direction, std::string filename, std::string localPath,
                             std::string mode, const TTFTPOptions& requested, const TTransferPolicy& policy,
                             std::unique_ptr<TDatagramEndpoint> endpoint, std::uint16_t localPort)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), mode_(std::move(mode)),
      requested_(requested), policy_(policy), sharedPort_(0), localPort_(localPort),
      injected_(std::move(endpoint)), endpoint_(injected_.get()) {
    Prepare(std::move(localPath));
}

void TTFTPTransfer::Prepare(std::string localPath) {
    stats_.TransferID = id_;
    stats_.Filename = filename_;
    stats_.LocalPath = std::move(localPath);
    stats_.ClientIP = clientIP_;
    stats_.ClientPort = clientPort_;
    stats_.LocalPort = localPort_;
    stats_.Direction = direction_;
    stats_.StartTime = stats_.LastActivity = NowLocal();
    stats_.StartMs = stats_.LastActivityMs = MonotonicMs();
    TSessionConfig config = MakeSessionConfig();
    FitWindowToReceiveBuffer(config);
    TDriverHost& host = *this;
    if (direction_ == tdGet)
        driver_ = std::make_unique<TDownloadDriver>(host, config, filename_);
    else
        driver_ = std::make_unique<TUploadDriver>(host, config, filename_, static_cast<std::uint32_t>(id_),
                                                  policy_.FileConflictMode);
}

void TTFTPTransfer::FitWindowToReceiveBuffer(TSessionConfig& config) {
    // A download's endpoint receives nothing but ACKs; a simulated wire has no kernel queue.
    if (direction_ != tdPut || injected_ || !setupError_.empty())
        return;
    const TTFTPOptions negotiated = NegotiatedOptions(config);
    const std::uint16_t window = negotiated.WindowSize;
    const std::size_t needed = ReceiveQueueForWindow(negotiated.BlockSize, window);
    const std::size_t granted = socket_->ReserveReceiveQueue(needed);
    const std::uint16_t fits = WindowThatFits(granted, negotiated.BlockSize, window);
    if (granted == 0 || fits >= window)
        return;
    windowCut_ = {window, fits, (needed + 1) / 2};
    config.MaxWindowSize = fits;
}

TTFTPTransfer::~TTFTPTransfer() {
    if (started_ && !Finished()) {
        Cancel();
        // A cancelled transfer ends within milliseconds: its loop never waits for a file.
        released_->Wait();
    }
}

bool TTFTPTransfer::Start(std::string& error, TTransferEngine* engine) {
    if (!setupError_.empty()) {
        error = setupError_;
        return false;
    }
    // Marked before the loop sees the transfer: from then on it may end and be released by its
    // owner at any moment, so nothing of it is touched after Run has handed it over.
    started_ = true;
    if ((engine != nullptr ? *engine : TTransferEngine::Shared()).Run(*this, error))
        return true;
    started_ = false; // never handed over: no loop knows it
    return false;
}

void TTFTPTransfer::Cancel() {
    stopRequested_.store(true, std::memory_order_release);
    const int wakeFd = wakeFd_.load(std::memory_order_acquire);
    if (wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    }
}

void TTFTPTransfer::Fail(const char* text) {
    // Nothing raised leaves the transfer: it ends as failed, with the reason in its statistics.
    try {
        if (FailWith({TFailure::TKind::Internal, text}))
            Apply(MonotonicUs());
    } catch (...) {
        // Carrying the failure raised too: the session ends without a word more, so that the loop
        // lets the transfer go.
        FailWith({TFailure::TKind::Internal, {}});
    }
}

bool TTFTPTransfer::FailWith(const TFailure& failure) {
    using TKind = TFailure::TKind;
    if (failure.Kind == TKind::FileStalled)
        stalledOnFile_ = true;
    if (finishPending_) {
        // The outcome is decided; only the removal of the driver's leftovers is not.
        ReportFinished();
        return false;
    }
    // Kept here: the session's actions point into it until they are carried.
    followUpText_ = failure.Text;
    TSessionBase& session = Session();
    switch (failure.Kind) {
    case TKind::Setup:
        // Nobody can be told and nothing is carried: the outcome is recorded for the owner alone.
        session.Failed(followUpText_);
        UpdateStats();
        return false;
    case TKind::Endpoint:
    case TKind::Internal:
        session.Failed(followUpText_);
        break;
    case TKind::Refused:
    case TKind::FileStalled:
        session.Refuse(failure.Code, followUpText_);
        break;
    case TKind::File:
        driver_->FileFailed(followUpText_);
        break;
    case TKind::Cancelled:
        session.Cancel();
        break;
    }
    return true;
}

void TTFTPTransfer::CancelNow(std::uint64_t nowUs) {
    // What the client sent before the stop is still taken: a final ACK already queued completes
    // its transfer instead of turning it into a cancelled one.
    Readable(nowUs);
    if (Session().Closed())
        return;
    if (FailWith({TFailure::TKind::Cancelled, {}}))
        Apply(nowUs);
}

TSessionConfig TTFTPTransfer::MakeSessionConfig() const {
    TSessionConfig config;
    config.Requested = requested_;
    if (requested_.HasBlockSize)
        config.MaxBlockSize = BlockSizeCap();
    config.MaxWindowSize = policy_.MaxWindowSize;
    config.TimeoutUs = policy_.TimeoutUs;
    config.RetryCount = policy_.RetryCount;
    config.MaxFileSize = policy_.MaxFileSize;
    return config;
}

void TTFTPTransfer::Begin(TFileOpHost& loop, std::uint64_t key, std::uint64_t nowUs) {
    try {
        fileOps_.Attach(loop, key);
        if (!openedFile_ || !driver_->TakeOpened(nowUs, std::move(openedFile_)))
            OpenFile();
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
    Apply(nowUs);
}

void TTFTPTransfer::Readable(std::uint64_t nowUs) {
    receiving_.store(true);
    struct TReceivingEnds {
        std::atomic<bool>& Flag;
        ~TReceivingEnds() { Flag.store(false); }
    } receivingEnds{receiving_};
    // One receive buffer per loop, shared by the transfers it runs.
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    // A bounded number per wake-up, so that a flood on one endpoint cannot hold the loop from the
    // others; the readiness is reported again for the rest.
    for (int count = 0; count < 64 && !Session().Closed(); ++count) {
        const TReceiveResult received = endpoint_->Receive(buffer.get(), MaxDatagramSize);
        if (received.Status == TReceiveStatus::NothingQueued)
            return;
        if (received.Status == TReceiveStatus::EmptyDatagram)
            continue; // an empty datagram carries nothing
        if (received.Status == TReceiveStatus::Error) {
            if (FailWith({TFailure::TKind::Endpoint, received.Text()}))
                Apply(nowUs);
            return;
        }
        const sockaddr_storage& sender = endpoint_->Sender();
        const bool fromPeer = endpoint_->SenderIsPeer();
        const std::string_view packet(buffer.get(), received.Length);
        if (sharedPort_ != 0 && TakenAsRequest(packet, sender, fromPeer, nowUs))
            continue;
        if (opening_)
            continue; // nothing has been sent yet that a datagram could answer
        if (fromPeer && !heardFromClient_.load(std::memory_order_relaxed))
            heardFromClient_.store(true);
        Session().Datagram(nowUs, packet, fromPeer);
        Apply(nowUs);
    }
}

std::uint64_t TTFTPTransfer::DeadlineUs() const {
    const TSessionBase& current = driver_->Session();
    std::uint64_t session = current.Closed() ? 0 : current.DeadlineUs();
    // A deadline the session let pass unchanged (it waits for a file operation) is not one: it
    // would come due at once, again and again.
    if (session == idleDeadlineUs_)
        session = 0;
    const TFileOp* op = fileOps_.InFlight();
    if (op == nullptr)
        return session;
    const std::uint64_t file = op->StartedUs + FileBudgetUs();
    return session == 0 ? file : std::min(session, file);
}

bool TTFTPTransfer::Closed() const {
    return driver_->Session().Closed() && !finishPending_;
}

bool TTFTPTransfer::TakenAsRequest(std::string_view packet, const sockaddr_storage& sender, bool fromPeer,
                                   std::uint64_t nowUs) {
    // Until the endpoint was connected, anyone's datagram to the listening port could land here.
    if (!fromPeer) {
        if (OnRequest)
            OnRequest(packet, sender, localIP_, sharedPort_);
        return true;
    }
    const std::uint16_t opcode = GetOpcode(packet);
    if (opcode != opRRQ && opcode != opWRQ)
        return false;
    if (Session().Lingering()) {
        // The client has moved on to its next file while its upload was dallying: the dally ends,
        // and the request waits until this endpoint is closed, so that the next transfer alone is
        // connected to the client.
        HoldRequest(packet, sender);
        Session().Cancel();
        Apply(nowUs);
        return true;
    }
    // The request again, re-sent while the transfer runs: the listener drops it as a repeat.
    if (OnRequest)
        OnRequest(packet, sender, localIP_, sharedPort_);
    return true;
}

void TTFTPTransfer::HoldRequest(std::string_view packet, const sockaddr_storage& sender) {
    heldRequests_.push_back({std::string(packet), sender});
}

void TTFTPTransfer::Released() {
    try {
        CloseSharedEndpoint();
    } catch (...) {
        // The requests held are lost; the next ones a client sends are not.
    }
    // A port of its own goes back now, not when the owner next cleans up: in a small transfer port
    // range the next transfer needs it at once. Nothing uses the endpoint any more: the loop has
    // let the transfer go, the owner reads only the statistics, and the client's answers were last
    // looked at (HeardFromClient) before the end was told. An upload keeps its port through its
    // dally, since it is released only when that is over. A late datagram to the port is dropped:
    // the system reports the port unreachable to its sender, and no listener answers from it. Only
    // a later transfer for the very same client address and port, bound to this port by then, would
    // receive it, as that client's duplicate.
    if (sharedPort_ == 0)
        endpoint_->Close();
    // The last touch: from here on the owner may destroy the transfer.
    const std::shared_ptr<TReleaseLatch> latch = released_;
    finished_.store(true, std::memory_order_release);
    latch->Open();
}

void TTFTPTransfer::CloseSharedEndpoint() {
    if (sharedPort_ == 0 || !endpoint_->IsOpen())
        return;
    // A client that keeps its port sends its next request right after its final ACK: it may be
    // queued behind the datagram that ended the transfer. It is handed on once the endpoint is
    // closed, since until then the kernel would give this endpoint the next transfer's datagrams.
    // The client's datagrams are first sent on to the listener, so that none can arrive between
    // the last look at the queue and the close, which would drop it.
    endpoint_->StopTakingFromPeer();
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    for (int count = 0; count < 64; ++count) {
        const TReceiveResult received = endpoint_->Receive(buffer.get(), MaxDatagramSize);
        if (received.Status == TReceiveStatus::EmptyDatagram)
            continue;
        if (received.Status != TReceiveStatus::Datagram)
            break;
        const std::string_view packet(buffer.get(), received.Length);
        const std::uint16_t opcode = GetOpcode(packet);
        // The client's late ACKs and DATA belong to the transfer that ended; anything else is the
        // listener's.
        if (!endpoint_->SenderIsPeer() || opcode == opRRQ || opcode == opWRQ)
            HoldRequest(packet, endpoint_->Sender());
    }
    endpoint_->Close();
    std::vector<THeldRequest> held;
    held.swap(heldRequests_);
    for (const THeldRequest& request : held)
        if (OnRequest)
            OnRequest(request.Packet, request.Sender, localIP_, sharedPort_);
}

void TTFTPTransfer::TimerFired(std::uint64_t nowUs) {
    // A file operation past its budget ends the transfer before the session's own wait does: the
    // client is waiting for the file, not the other way round.
    const TFileOp* op = fileOps_.InFlight();
    if (op != nullptr && nowUs >= op->StartedUs + FileBudgetUs())
        return GiveUpOnFile(nowUs);
    TSessionBase& session = Session();
    const std::uint64_t due = session.DeadlineUs();
    if (due != 0 && due <= nowUs && !opening_) {
        // A loop that is behind has not read what arrived meanwhile: an answer already queued is
        // taken first, so that a wait it ended is not counted as a loss.
        Readable(nowUs);
        if (session.Closed() || session.DeadlineUs() != due)
            return;
    }
    session.Timer(nowUs);
    idleDeadlineUs_ = due != 0 && due <= nowUs && session.DeadlineUs() == due ? due : 0;
    Apply(nowUs);
}

void TTFTPTransfer::Apply(std::uint64_t nowUs) {
    const TSessionBase& session = Session();
    bool again = true;
    while (again) {
        again = false;
        for (const TAction& action : session.Actions()) {
            if (!Carry(action)) {
                again = true; // the session has new actions for the follow-up event
                break;
            }
        }
    }
    if (!session.Ended())
        ReportProgress(nowUs);
}

bool TTFTPTransfer::Carry(const TAction& action) {
    switch (action.Kind) {
    case TActionKind::Send:
        if (endpoint_->SendDatagram(action.Bytes) || !action.Critical)
            return true;
        return !FailWith({TFailure::TKind::Endpoint, endpoint_->LastErrorText()});
    case TActionKind::SendError:
        SendErrorPacket(action);
        return true;
    case TActionKind::SendToSender:
        // The sender of the datagram just given: the last one the endpoint received.
        endpoint_->SendToSender(action.Bytes);
        return true;
    case TActionKind::SendBlocks:
    case TActionKind::Write:
    case TActionKind::Commit:
        return driver_->Carry(action);
    case TActionKind::Finish:
        Finish();
        return true;
    case TActionKind::Close:
        return true;
    }
    return true;
}

bool TTFTPTransfer::HeardFromClient() const {
    // Looked at in the order a client's answer moves through them (queued at the endpoint, being
    // taken off by the loop, recorded), so that an answer on its way is never missed between two.
    if (endpoint_->IsOpen() && endpoint_->HasQueued())
        return true;
    return receiving_.load() || heardFromClient_.load();
}

void TTFTPTransfer::SendErrorPacket(const TAction& action) {
    thread_local std::string packet;
    BuildErrorPacket(packet, action.Code,
                     WithoutServerPaths(std::string(action.Text), stats_.LocalPath, filename_, policy_.RootDirectory));
    endpoint_->SendDatagram(packet);
}

void TTFTPTransfer::Finish() {
    if (fileOps_.Attached() && driver_->HoldsLeftovers()) {
        // Removed before the end is told, so that whoever hears of it finds nothing left behind (an
        // upload's temporary file).
        finishPending_ = true;
        driver_->RemoveLeftovers();
        return;
    }
    ReportFinished();
}

void TTFTPTransfer::LeftoversRemoved() {
    if (finishPending_)
        ReportFinished();
}

void TTFTPTransfer::ReportFinished() {
    finishPending_ = false;
    ReleaseFile();
    UpdateStats();
    if (OnFinished)
        OnFinished(*this);
}

void TTFTPTransfer::OpenFile() {
    std::string relative;
    if (!ResolveBelowRoot(relative))
        return driver_->RefuseUnresolved(errno);
    opening_ = true;
    driver_->Open(root_, relative);
}

std::uint64_t TTFTPTransfer::FileBudgetUs() const {
    return (std::uint64_t{policy_.RetryCount} + 1) * policy_.TimeoutUs;
}

void TTFTPTransfer::FileDone(std::uint64_t nowUs, TFileOp& op) {
    if (!fileOps_.Completed(op))
        return;
    if (op.Kind == TFileOpKind::OpenForRead || op.Kind == TFileOpKind::OpenForWrite)
        opening_ = false;
    driver_->FileDone(nowUs, op);
    fileOps_.DispatchNext();
}

void TTFTPTransfer::GiveUpOnFile(std::uint64_t nowUs) {
    // The operation is left to its worker; whatever it brings back is dropped there.
    fileOps_.Abandon();
    driver_->DropFileState();
    if (FailWith({TFailure::TKind::FileStalled, "File operation timed out"}))
        Apply(nowUs);
}

void TTFTPTransfer::ReleaseFile() {
    driver_->DropFileState();
    fileOps_.Release();
}

std::uint16_t TTFTPTransfer::BlockSizeCap() const {
    if (policy_.MaxBlockSize != 0)
        return std::clamp<std::uint16_t>(policy_.MaxBlockSize, 8, MaxNegotiatedBlockSize);
    // 0: every DATA datagram must cross the route to the client unfragmented.
    const TPathMtu path = RouteMtu(clientIP_);
    return BlockSizeForMtu(path.Mtu > 0 ? path.Mtu : FallbackMtu, path.IPv6);
}

void TTFTPTransfer::UpdateStats() {
    // The byte count is kept exact where blocks are sent or written; a product of block size and
    // block count would misreport every file that is not a whole number of blocks.
    const TSessionReport& report = Session().Report();
    stats_.State = report.State;
    stats_.ErrorCode = report.ErrorCode;
    stats_.ErrorMessage = report.ErrorMessage;
    stats_.FileSize = report.FileSize;
    stats_.BytesTransferred = report.BytesTransferred;
    stats_.BlockCount = report.CurrentBlock;
    stats_.BlockSize = Negotiated().BlockSize;
    stats_.LastActivity = NowLocal();
    stats_.LastActivityMs = MonotonicMs();
    stats_.Retries = report.Retries;
    stats_.BlocksResent = report.BlocksResent;
    stats_.RoundTripUs = driver_->RoundTripUs();
}

void TTFTPTransfer::ReportProgress(std::uint64_t nowUs) {
    if (progressReported_ && nowUs - lastProgressUs_ < ProgressIntervalUs)
        return;
    progressReported_ = true;
    lastProgressUs_ = nowUs;
    UpdateStats();
    if (OnProgress)
        OnProgress(*this);
}

} // namespace tarnvale
