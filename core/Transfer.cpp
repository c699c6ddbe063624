#include "core/Transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/PathUtils.h"
#include "core/Packet.h"
#include "core/TransferEngine.h"
#include "lang/Lang.h"
#include "net/PathMtu.h"
#include "net/ReceiveBuffer.h"
#include "net/ReplyEndpoint.h"

namespace tarnvale {

namespace {

constexpr std::uint64_t ProgressIntervalUs = 250 * 1000;
// An upload is written in pieces of this size; a download is read ahead two windows at a time, and
// by at least the smaller of these bounds.
constexpr std::size_t WriteBatchBytes = 256 * 1024;
constexpr std::size_t MinReadAheadBytes = 64 * 1024;
constexpr std::size_t MaxReadAheadBytes = 8 * 1024 * 1024;
// When the route's MTU cannot be learnt, blocks are sized for the most common link.
constexpr int FallbackMtu = 1500;

// Reads op.Length bytes at op.Offset into op.Bytes, fewer at the end of the file; op.Result holds
// the error number of a failed read. On a worker.
void ReadAt(int fd, TFileOp& op) {
    op.Bytes = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(op.Length, 1));
    std::size_t length = 0;
    while (length < op.Length) {
        const ssize_t got = ::pread(fd, op.Bytes.get() + length, op.Length - length,
                                    op.Offset + static_cast<std::int64_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            op.Result = errno;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    op.Got = length;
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
                             std::string mode, const TTFTPOptions& requested, const TTransferPolicy& policy,
                             const std::string& localIP, std::uint16_t sharedPort)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), localPath_(std::move(localPath)), mode_(std::move(mode)),
      requested_(requested), policy_(policy), localIP_(localIP), sharedPort_(sharedPort) {
    const TPortRange range = policy_.Ports;
    const TReplyEndpoint endpoint = sharedPort_ != 0
                                        ? OpenSharedPortEndpoint(socket_, localIP, sharedPort_, clientIP_, clientPort_)
                                        : OpenReplyEndpoint(socket_, localIP, clientIP_, clientPort_, range);
    switch (endpoint) {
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
    const int family = socket_.PeerAddress().ss_family;
    if (setupError_.empty() && family != AF_INET && family != AF_INET6)
        setupError_ = SystemErrorText(EINVAL);
    Prepare();
}

TTFTPTransfer::TTFTPTransfer(std::int32_t id, std::string clientIP, std::uint16_t clientPort,
                             TTransferDirection direction, std::string filename, std::string localPath,
                             std::string mode, const TTFTPOptions& requested, const TTransferPolicy& policy,
                             std::unique_ptr<TDatagramEndpoint> endpoint, std::uint16_t localPort)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), localPath_(std::move(localPath)), mode_(std::move(mode)),
      requested_(requested), policy_(policy), sharedPort_(0), localPort_(localPort),
      injected_(std::move(endpoint)), endpoint_(injected_.get()) {
    Prepare();
}

void TTFTPTransfer::Prepare() {
    stats_.TransferID = id_;
    stats_.Filename = filename_;
    stats_.LocalPath = localPath_;
    stats_.ClientIP = clientIP_;
    stats_.ClientPort = clientPort_;
    stats_.LocalPort = localPort_;
    stats_.Direction = direction_;
    stats_.StartTime = stats_.LastActivity = NowLocal();
    stats_.StartMs = stats_.LastActivityMs = MonotonicMs();
    // Decided here, before the transfer runs, so that the owner may read them at any time; only
    // the file's size is added once the file is open.
    sessionConfig_ = MakeSessionConfig();
    negotiated_ = NegotiatedOptions(sessionConfig_);
    FitWindowToReceiveBuffer();
}

void TTFTPTransfer::FitWindowToReceiveBuffer() {
    // A download's endpoint receives nothing but ACKs; a simulated wire has no kernel queue.
    if (direction_ != tdPut || injected_ || !setupError_.empty())
        return;
    const std::uint16_t window = negotiated_.WindowSize;
    const std::size_t needed = ReceiveQueueForWindow(negotiated_.BlockSize, window);
    const std::size_t granted = socket_.ReserveReceiveQueue(needed);
    const std::uint16_t fits = WindowThatFits(granted, negotiated_.BlockSize, window);
    if (granted == 0 || fits >= window)
        return;
    windowCut_ = {window, fits, (needed + 1) / 2};
    sessionConfig_.MaxWindowSize = fits;
    negotiated_ = NegotiatedOptions(sessionConfig_);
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
    if (finishPending_)
        return ReportFinished(); // the outcome is decided; only the temporary file's removal is not
    if (session_ == nullptr)
        session_ = direction_ == tdGet ? static_cast<TSessionBase*>(&download_.emplace(sessionConfig_))
                                       : &uploadSession_.emplace(sessionConfig_);
    try {
        followUpText_ = text;
        session_->Failed(followUpText_);
        Apply(MonotonicUs());
    } catch (...) {
        if (!session_->Closed())
            session_->Failed({});
    }
}

void TTFTPTransfer::CancelNow(std::uint64_t nowUs) {
    // What the client sent before the stop is still taken: a final ACK already queued completes
    // its transfer instead of turning it into a cancelled one.
    Readable(nowUs);
    if (session_->Closed())
        return;
    session_->Cancel();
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
    loop_ = &loop;
    loopKey_ = key;
    try {
        if (direction_ == tdGet)
            session_ = &download_.emplace(sessionConfig_);
        else
            session_ = &uploadSession_.emplace(sessionConfig_);
        StartOpen();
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
    for (int count = 0; count < 64 && !session_->Closed(); ++count) {
        const TReceiveResult received = endpoint_->Receive(buffer.get(), MaxDatagramSize);
        if (received.Status == TReceiveStatus::NothingQueued)
            return;
        if (received.Status == TReceiveStatus::EmptyDatagram)
            continue; // an empty datagram carries nothing
        if (received.Status == TReceiveStatus::Error) {
            followUpText_ = received.Text();
            session_->Failed(followUpText_);
            return Apply(nowUs);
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
        session_->Datagram(nowUs, packet, fromPeer);
        Apply(nowUs);
    }
}

std::uint64_t TTFTPTransfer::DeadlineUs() const {
    std::uint64_t session = session_ != nullptr && !session_->Closed() ? session_->DeadlineUs() : 0;
    // A deadline the session let pass unchanged (it waits for a file operation) is not one: it
    // would come due at once, again and again.
    if (session == idleDeadlineUs_)
        session = 0;
    if (!opInFlight_)
        return session;
    const std::uint64_t file = opInFlight_->StartedUs + FileBudgetUs();
    return session == 0 ? file : std::min(session, file);
}

bool TTFTPTransfer::Closed() const {
    return session_ == nullptr || (session_->Closed() && !finishPending_);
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
    if (session_->Lingering()) {
        // The client has moved on to its next file while its upload was dallying: the dally ends,
        // and the request waits until this endpoint is closed, so that the next transfer alone is
        // connected to the client.
        HoldRequest(packet, sender);
        session_->Cancel();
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
    if (opInFlight_ && nowUs >= opInFlight_->StartedUs + FileBudgetUs())
        return GiveUpOnFile(nowUs);
    const std::uint64_t due = session_->DeadlineUs();
    session_->Timer(nowUs);
    idleDeadlineUs_ = due != 0 && due <= nowUs && session_->DeadlineUs() == due ? due : 0;
    Apply(nowUs);
}

void TTFTPTransfer::Apply(std::uint64_t nowUs) {
    // The size announced for a download is the one value of the options learnt while running.
    const TTFTPOptions& negotiated = session_->Negotiated();
    if (negotiated.HasTransferSize != negotiated_.HasTransferSize || negotiated.TransferSize != negotiated_.TransferSize) {
        negotiated_.HasTransferSize = negotiated.HasTransferSize;
        negotiated_.TransferSize = negotiated.TransferSize;
    }
    bool again = true;
    while (again) {
        again = false;
        for (const TAction& action : session_->Actions()) {
            if (!Carry(action)) {
                again = true; // the session has new actions for the follow-up event
                break;
            }
        }
    }
    if (!session_->Ended())
        ReportProgress(nowUs);
}

bool TTFTPTransfer::Carry(const TAction& action) {
    switch (action.Kind) {
    case TActionKind::Send:
        if (endpoint_->SendDatagram(action.Bytes) || !action.Critical)
            return true;
        followUpText_ = endpoint_->LastErrorText();
        session_->Failed(followUpText_);
        return false;
    case TActionKind::SendError:
        SendErrorPacket(action);
        return true;
    case TActionKind::SendToSender:
        // The sender of the datagram just given: the last one the endpoint received.
        endpoint_->SendToSender(action.Bytes);
        return true;
    case TActionKind::SendBlocks:
        return SendBlocks(action);
    case TActionKind::Write:
        // Gathered and written in large pieces: the file is put in place only when complete, so
        // nothing depends on a block reaching the disk before the next one arrives.
        pendingWrite_.append(action.Bytes);
        if (pendingWrite_.size() >= WriteBatchBytes)
            QueueWrite();
        return true;
    case TActionKind::Commit: {
        auto op = NewFileOp(TFileOpKind::Commit);
        op->Data = std::move(pendingWrite_);
        pendingWrite_.clear();
        op->Work = [mode = policy_.FileConflictMode](TFileOp& op) {
            TUploadFile& upload = op.File->Upload;
            if (!op.Data.empty() && !upload.Write(op.Data, op.Error)) {
                upload.Discard();
                op.Result = static_cast<int>(TUploadFile::TCommit::WriteFailed);
                return;
            }
            op.Result = static_cast<int>(upload.Commit(mode, op.Error));
            op.KeptAs = upload.KeptAs();
        };
        QueueFileOp(std::move(op));
        return true;
    }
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

bool TTFTPTransfer::SendBlocks(const TAction& action) {
    const TBlocks blocks{action.FirstBlock, action.Count, action.Offset, action.Length, action.Critical};
    const std::int64_t end = blocks.Offset + static_cast<std::int64_t>(blocks.Length);
    if (blocks.Offset >= cacheOffset_ && end > CacheEnd() && CacheEnd() < fileSize_ && waitingBlocks_.empty())
        ReadCachedNow(end);
    if (blocks.Offset >= cacheOffset_ && (end <= CacheEnd() || CacheEnd() >= fileSize_)) {
        if (!SendFromCache(blocks))
            return false;
        requestedEnd_ = std::max(requestedEnd_, end);
        ReadAhead();
        return true;
    }
    // Not read yet: sent when the bytes come. A time-out meanwhile asks for the same blocks again.
    const bool known = std::any_of(waitingBlocks_.begin(), waitingBlocks_.end(), [&](const TBlocks& waiting) {
        return waiting.FirstBlock == blocks.FirstBlock && waiting.Count == blocks.Count;
    });
    if (!known)
        waitingBlocks_.push_back(blocks);
    // The read under way is waited for now: its completion must wake the loop.
    if (opInFlight_)
        opInFlight_->Urgent.store(true);
    for (const auto& queued : queuedOps_)
        queued->Urgent.store(true);
    requestedEnd_ = std::max(requestedEnd_, end);
    ReadAhead();
    return true;
}

bool TTFTPTransfer::SendFromCache(const TBlocks& blocks) {
    thread_local std::vector<char> headers;
    thread_local std::vector<TDatagramParts> datagrams;
    if (blocks.Offset < cacheOffset_ || blocks.Offset + static_cast<std::int64_t>(blocks.Length) > CacheEnd()) {
        // The file shrank while it was being sent.
        download_->ReadFailed("Stream read error");
        return false;
    }
    const std::size_t blockSize = negotiated_.BlockSize;
    if (headers.size() < blocks.Count * DataHeaderSize)
        headers.resize(blocks.Count * DataHeaderSize);
    datagrams.clear();
    // Pieces are read a whole number of blocks at a time, so no block spans two of them.
    std::size_t piece = 0;
    std::int64_t pieceOffset = cacheOffset_;
    std::size_t left = blocks.Length;
    for (std::uint32_t i = 0; i < blocks.Count; ++i) {
        const std::int64_t offset = blocks.Offset + std::int64_t{i} * static_cast<std::int64_t>(blockSize);
        while (piece + 1 < pieces_.size() && offset >= pieceOffset + static_cast<std::int64_t>(pieces_[piece].Size)) {
            pieceOffset += static_cast<std::int64_t>(pieces_[piece].Size);
            ++piece;
        }
        const std::size_t size = std::min(blockSize, left);
        left -= size;
        const char* data = size == 0 ? "" : pieces_[piece].Bytes.get() + (offset - pieceOffset);
        char* header = headers.data() + std::size_t{i} * DataHeaderSize;
        WriteDataHeader(header, WireBlock(blocks.FirstBlock + i));
        datagrams.push_back({std::string_view(header, DataHeaderSize), std::string_view(data, size)});
    }
    if (endpoint_->SendDatagrams(datagrams.data(), datagrams.size()) || !blocks.Critical)
        return true;
    followUpText_ = endpoint_->LastErrorText();
    session_->Failed(followUpText_);
    return false;
}

void TTFTPTransfer::SendErrorPacket(const TAction& action) {
    thread_local std::string packet;
    BuildErrorPacket(packet, action.Code,
                     WithoutServerPaths(std::string(action.Text), localPath_, filename_, policy_.RootDirectory));
    endpoint_->SendDatagram(packet);
}

void TTFTPTransfer::Finish() {
    if (direction_ == tdPut && temporaryFile_ && loop_ != nullptr) {
        // Removed before the end is told, so that whoever hears of it finds no temporary file.
        finishPending_ = true;
        auto op = NewFileOp(TFileOpKind::Discard);
        op->Work = [](TFileOp& op) { op.File->Upload.Discard(); };
        QueueFileOp(std::move(op));
        return;
    }
    ReportFinished();
}

void TTFTPTransfer::ReportFinished() {
    finishPending_ = false;
    ReleaseFile();
    UpdateStats();
    if (OnFinished)
        OnFinished(*this);
}

std::shared_ptr<TFileOp> TTFTPTransfer::NewFileOp(TFileOpKind kind) {
    auto op = std::make_shared<TFileOp>();
    op->Kind = kind;
    op->File = file_;
    return op;
}

void TTFTPTransfer::StartOpen() {
    std::string relative;
    const bool resolved = ResolveBelowRoot(relative);
    const int resolveError = errno;
    file_ = std::make_shared<TTransferFile>();
    if (!resolved) {
        if (direction_ == tdGet)
            download_->Refuse(errFileNotFound, Translate("File not found"));
        else
            uploadSession_->Refuse(errAccessViolation, Format("Unable to create file \"%s\": %s", filename_,
                                                               SystemErrorText(resolveError)));
        return;
    }
    opening_ = true;
    if (direction_ == tdGet) {
        auto op = NewFileOp(TFileOpKind::OpenForRead);
        op->Length = ReadAheadBytes();
        op->Work = [root = root_, relative](TFileOp& op) {
            // Resolved beneath the root: a link leading out of it is as good as no file (EXDEV).
            // O_NONBLOCK keeps a FIFO planted below the root from blocking the open forever.
            UniqueFd file = root->OpenFile(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
            if (!file) {
                op.Result = errno;
                return;
            }
            struct stat info {};
            if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
                // Only regular files are served: a directory or a device has no size to announce.
                op.Result = ENOENT;
                return;
            }
            op.Size = info.st_size;
            // The kernel reads the whole file ahead now, without waiting, so that the transfer's own
            // reads mostly find it in the page cache.
            ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_WILLNEED);
            op.File->Fd = std::move(file);
            op.Length = static_cast<std::size_t>(std::min<std::int64_t>(op.Size, static_cast<std::int64_t>(op.Length)));
            ReadAt(op.File->Fd.Get(), op);
        };
        QueueFileOp(std::move(op));
        return;
    }
    auto op = NewFileOp(TFileOpKind::OpenForWrite);
    op->Work = [root = root_, relative, id = static_cast<std::uint32_t>(id_),
                mode = policy_.FileConflictMode](TFileOp& op) {
        op.Result = static_cast<int>(op.File->Upload.Open(root, relative, id, mode, op.Error));
    };
    QueueFileOp(std::move(op));
}

void TTFTPTransfer::QueueFileOp(std::shared_ptr<TFileOp> op) {
    queuedOps_.push_back(std::move(op));
    if (!opInFlight_)
        DispatchFileOp();
}

void TTFTPTransfer::DispatchFileOp() {
    if (queuedOps_.empty() || loop_ == nullptr)
        return;
    opInFlight_ = std::move(queuedOps_.front());
    queuedOps_.pop_front();
    loop_->SubmitFileOp(loopKey_, opInFlight_);
}

std::uint64_t TTFTPTransfer::FileBudgetUs() const {
    return (std::uint64_t{sessionConfig_.RetryCount} + 1) * sessionConfig_.TimeoutUs;
}

void TTFTPTransfer::FileDone(std::uint64_t nowUs, TFileOp& op) {
    if (op.File == file_)
        op.File.reset(); // still the transfer's: dropping this reference closes nothing
    if (opInFlight_.get() != &op)
        return; // given up on when it took too long
    opInFlight_.reset();
    switch (op.Kind) {
    case TFileOpKind::OpenForRead:
    case TFileOpKind::OpenForWrite:
        Opened(nowUs, op);
        break;
    case TFileOpKind::Read:
        ReadDone(nowUs, op);
        break;
    case TFileOpKind::Write:
        if (op.Result != 0) {
            uploadSession_->WriteFailed(op.Error);
            Apply(nowUs);
        }
        break;
    case TFileOpKind::Commit: {
        using TResult = TUploadSession::TCommitResult;
        TResult result = TResult::Refused;
        switch (static_cast<TUploadFile::TCommit>(op.Result)) {
        case TUploadFile::TCommit::Committed:
            result = TResult::Committed;
            keptOldFileAs_ = std::move(op.KeptAs);
            break;
        case TUploadFile::TCommit::TargetExists:
            result = TResult::TargetExists;
            break;
        case TUploadFile::TCommit::WriteFailed:
            result = TResult::WriteFailed;
            break;
        case TUploadFile::TCommit::Refused:
        case TUploadFile::TCommit::Failed:
            break;
        }
        // Committed or discarded: no temporary file is left either way.
        temporaryFile_ = false;
        followUpText_ = op.Error;
        uploadSession_->CommitDone(nowUs, result, followUpText_);
        Apply(nowUs);
        break;
    }
    case TFileOpKind::Discard:
        temporaryFile_ = false;
        if (finishPending_)
            ReportFinished();
        break;
    }
    DispatchFileOp();
}

void TTFTPTransfer::RefuseUnopenedDownload(int reason) {
    if (reason == ENOENT || reason == ENOTDIR || reason == EXDEV || reason == ELOOP)
        return download_->Refuse(errFileNotFound, Translate("File not found"));
    // A file the server may not read is refused as the policy refusals are: the client learns
    // neither that it exists nor why it cannot have it.
    if (reason == EACCES || reason == EPERM)
        return download_->Refuse(errAccessViolation, "Access denied");
    download_->Refuse(errUndefined, Format("Unable to open file \"%s\": %s", filename_, SystemErrorText(reason)));
}

void TTFTPTransfer::Opened(std::uint64_t nowUs, TFileOp& op) {
    opening_ = false;
    if (session_->Ended())
        return; // cancelled while the file was opened
    if (direction_ == tdGet) {
        if (op.Result != 0) {
            RefuseUnopenedDownload(op.Result);
        } else {
            stats_.FileSize = fileSize_ = op.Size;
            cacheOffset_ = 0;
            cachedBytes_ = static_cast<std::int64_t>(op.Got);
            if (op.Got != 0)
                pieces_.push_back({std::move(op.Bytes), op.Got});
            download_->Start(nowUs, op.Size);
        }
        return Apply(nowUs);
    }
    switch (static_cast<TUploadFile::TOpen>(op.Result)) {
    case TUploadFile::TOpen::Opened:
        temporaryFile_ = true;
        uploadSession_->Start(nowUs);
        break;
    case TUploadFile::TOpen::TargetExists:
        uploadSession_->Refuse(errFileExists, "File already exists");
        break;
    default:
        // Refused: the error is the standard text of the access violation.
        followUpText_ = op.Error;
        uploadSession_->Refuse(errAccessViolation, followUpText_);
        break;
    }
    Apply(nowUs);
}

std::size_t TTFTPTransfer::ReadAheadBytes() const {
    // Two windows at a time, and enough windows of small blocks that a page-cache hit costs one
    // wake-up of the loop per many windows rather than one per window; a whole number of blocks.
    const std::size_t bytes = std::clamp<std::size_t>(2 * WindowBytes(), MinReadAheadBytes, MaxReadAheadBytes);
    return std::max<std::size_t>(bytes - bytes % negotiated_.BlockSize, negotiated_.BlockSize);
}

void TTFTPTransfer::ReadAhead() {
    if (readQueued_ || opening_ || session_->Ended())
        return;
    const std::int64_t chunk = static_cast<std::int64_t>(ReadAheadBytes());
    // What lies before the window in flight is acknowledged: it is never sent again.
    const std::int64_t base = (std::int64_t{download_->WindowBase()} - 1) * negotiated_.BlockSize;
    while (!pieces_.empty() && cacheOffset_ + static_cast<std::int64_t>(pieces_.front().Size) <= base) {
        cacheOffset_ += static_cast<std::int64_t>(pieces_.front().Size);
        cachedBytes_ -= static_cast<std::int64_t>(pieces_.front().Size);
        pieces_.pop_front();
    }
    // The two windows after the one in flight are read while it is in flight, so that the next
    // window is ready when its ACK comes even if a read takes as long as a round trip: a send that
    // waited for its bytes would go out later than the session, which times its answer, believes.
    std::int64_t needed = requestedEnd_ + 2 * static_cast<std::int64_t>(WindowBytes());
    for (const TBlocks& waiting : waitingBlocks_)
        needed = std::max(needed, waiting.Offset + static_cast<std::int64_t>(waiting.Length));
    needed = std::min(needed, fileSize_);
    if (CacheEnd() >= needed)
        return;
    const std::int64_t start = CacheEnd();
    const std::int64_t blockSize = negotiated_.BlockSize;
    const std::int64_t wanted = (std::max(chunk, needed - start) + blockSize - 1) / blockSize * blockSize;
    // A page-cache hit is taken at once, as the copy it is: no worker, no wake-up.
    if (ReadCachedNow(start + wanted))
        return;
    auto op = NewFileOp(TFileOpKind::Read);
    op->Offset = start;
    op->Length = static_cast<std::size_t>(std::min(fileSize_ - op->Offset, wanted));
    op->Work = [](TFileOp& op) { ReadAt(op.File->Fd.Get(), op); };
    // Read ahead of need, it need not wake the loop: the bytes are taken at its next turn.
    op->Urgent.store(!waitingBlocks_.empty());
    readQueued_ = true;
    QueueFileOp(std::move(op));
}

bool TTFTPTransfer::ReadCachedNow(std::int64_t end) {
    // Bytes the page cache holds are taken at once with a read that never waits for the disk
    // (RWF_NOWAIT): a copy from memory, cheaper than a hand-off to a worker and back, and a burst
    // never leaves later than the session, which times the answer, believes. Anything else (not
    // all cached, or a file system without the flag, such as FUSE) is left to a worker.
    if (!file_ || !file_->Fd || !readNowWorks_)
        return false;
    const std::int64_t blockSize = negotiated_.BlockSize;
    const std::int64_t start = CacheEnd();
    const auto length = static_cast<std::size_t>(
        std::min(fileSize_ - start, (end - start + blockSize - 1) / blockSize * blockSize));
    auto bytes = std::make_unique_for_overwrite<char[]>(length);
    iovec vector{bytes.get(), length};
    const ssize_t got = ::preadv2(file_->Fd.Get(), &vector, 1, start, RWF_NOWAIT);
    if (got < 0 && errno == EOPNOTSUPP)
        readNowWorks_ = false; // not asked again for this file
    if (got != static_cast<ssize_t>(length))
        return false;
    cachedBytes_ += static_cast<std::int64_t>(length);
    pieces_.push_back({std::move(bytes), length});
    return true;
}

void TTFTPTransfer::ReadDone(std::uint64_t nowUs, TFileOp& op) {
    readQueued_ = false;
    if (session_->Ended())
        return;
    const std::size_t got = op.Got;
    if (op.Offset == CacheEnd() && got != 0) {
        cachedBytes_ += static_cast<std::int64_t>(got);
        pieces_.push_back({std::move(op.Bytes), got});
    }
    if (got < op.Length) {
        // The file shrank while it was being sent.
        download_->ReadFailed("Stream read error");
        return Apply(nowUs);
    }
    std::size_t served = 0;
    for (; served < waitingBlocks_.size(); ++served) {
        const TBlocks& blocks = waitingBlocks_[served];
        if (blocks.Offset + static_cast<std::int64_t>(blocks.Length) > CacheEnd() && CacheEnd() < fileSize_)
            break;
        if (!SendFromCache(blocks)) {
            waitingBlocks_.clear();
            return Apply(nowUs);
        }
    }
    waitingBlocks_.erase(waitingBlocks_.begin(), waitingBlocks_.begin() + static_cast<std::ptrdiff_t>(served));
    ReadAhead();
}

void TTFTPTransfer::QueueWrite() {
    auto op = NewFileOp(TFileOpKind::Write);
    op->Data = std::move(pendingWrite_);
    pendingWrite_ = std::string();
    pendingWrite_.reserve(WriteBatchBytes);
    op->Work = [](TFileOp& op) {
        if (!op.File->Upload.Write(op.Data, op.Error))
            op.Result = 1;
        op.Data = std::string();
    };
    QueueFileOp(std::move(op));
}

void TTFTPTransfer::GiveUpOnFile(std::uint64_t nowUs) {
    // The operation is left to its worker; whatever it brings back is dropped there.
    opInFlight_.reset();
    queuedOps_.clear();
    waitingBlocks_.clear();
    stalledOnFile_ = true;
    if (finishPending_)
        return ReportFinished();
    session_->Refuse(errUndefined, "File operation timed out");
    Apply(nowUs);
}

void TTFTPTransfer::ReleaseFile() {
    queuedOps_.clear();
    pieces_.clear();
    cachedBytes_ = 0;
    waitingBlocks_.clear();
    if (file_ && loop_ != nullptr) {
        auto op = std::make_shared<TFileOp>();
        op->File = std::move(file_);
        loop_->ReleaseFileOp(std::move(op));
    }
    file_.reset();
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
    const TSessionReport& report = session_->Report();
    stats_.State = report.State;
    stats_.ErrorCode = report.ErrorCode;
    stats_.ErrorMessage = report.ErrorMessage;
    if (direction_ == tdPut)
        stats_.FileSize = report.FileSize;
    stats_.BytesTransferred = report.BytesTransferred;
    stats_.BlockCount = report.CurrentBlock;
    stats_.BlockSize = negotiated_.BlockSize;
    stats_.LastActivity = NowLocal();
    stats_.LastActivityMs = MonotonicMs();
    stats_.Retries = report.Retries;
    stats_.BlocksResent = report.BlocksResent;
    stats_.RoundTripUs = download_ ? download_->SmoothedRttUs() : 0;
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
