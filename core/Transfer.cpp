#include "core/Transfer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <chrono>
#include <exception>
#include <thread>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/PathUtils.h"
#include "common/Settings.h"
#include "core/Packet.h"
#include "core/TransferEngine.h"
#include "lang/Lang.h"
#include "net/ReplyEndpoint.h"
#include "net/PathMtu.h"

namespace tarnvale {

namespace {

constexpr std::uint64_t ProgressIntervalUs = 250 * 1000;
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
                             const std::string& localIP, std::uint16_t sharedPort)
    : id_(id), clientIP_(std::move(clientIP)), clientPort_(clientPort), direction_(direction),
      filename_(std::move(filename)), localPath_(std::move(localPath)), mode_(std::move(mode)),
      requested_(requested), settings_(settings), localIP_(localIP), sharedPort_(sharedPort) {
    // Without a "timeout" option the configured time-out applies, whatever else the client asked for.
    negotiated_.Timeout = ClampTimeoutSeconds(settings.TimeoutSeconds);

    stats_.TransferID = id_;
    stats_.Filename = filename_;
    stats_.LocalPath = localPath_;
    stats_.ClientIP = clientIP_;
    stats_.ClientPort = clientPort_;
    stats_.Direction = direction_;
    stats_.StartTime = stats_.LastActivity = NowLocal();
    stats_.StartMs = stats_.LastActivityMs = MonotonicMs();

    const TPortRange range = TransferPortRange(settings);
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
    stats_.LocalPort = localPort_;
    if (setupError_.empty() && !PreparePeer())
        setupError_ = SystemErrorText(EINVAL);
    // Decided here, before the transfer runs, so that the owner may read them at any time; only
    // the file's size is added once the file is open.
    sessionConfig_ = MakeSessionConfig();
    if (requested_.HasAny())
        negotiated_ = NegotiatedOptions(sessionConfig_);
}

TTFTPTransfer::~TTFTPTransfer() {
    if (started_ && !Finished()) {
        Cancel();
        // A cancelled transfer ends within milliseconds; its loop's last act is to set the flag,
        // so nothing touches this object once it is seen.
        while (!Finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool TTFTPTransfer::PreparePeer() {
    // The client's address as the kernel reports a sender, to tell the peer's datagrams from
    // strangers' without converting every sender to text.
    peer_ = socket_.PeerAddress();
    return peer_.ss_family == AF_INET || peer_.ss_family == AF_INET6;
}

bool TTFTPTransfer::SenderIsPeer(const sockaddr_storage& sender) const {
    if (sender.ss_family != peer_.ss_family)
        return false;
    if (peer_.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sender);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&peer_);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sender);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&peer_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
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
    config.MaxWindowSize = settings_.MaxWindowSize;
    config.TimeoutSeconds = ClampTimeoutSeconds(settings_.TimeoutSeconds);
    config.RetryCount = static_cast<std::uint32_t>(std::max<std::int32_t>(settings_.RetryCount, 0));
    config.MaxFileSize = settings_.MaxFileSizeMB > 0 ? std::int64_t{settings_.MaxFileSizeMB} * 1048576 : 0;
    return config;
}

void TTFTPTransfer::Begin(std::uint64_t nowUs) {
    try {
        if (direction_ == tdGet) {
            session_ = &download_.emplace(sessionConfig_);
            std::int64_t size = 0;
            TErrorCode code = errFileNotFound;
            std::string error;
            if (OpenForRead(size, code, error)) {
                stats_.FileSize = size;
                download_->Start(nowUs, size);
            } else {
                download_->Refuse(code, error);
            }
        } else {
            session_ = &uploadSession_.emplace(sessionConfig_);
            TErrorCode code = errUndefined;
            std::string error;
            if (OpenForWrite(code, error))
                uploadSession_->Start(nowUs);
            else
                uploadSession_->Refuse(code, error);
        }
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
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(socket_.Handle(), buffer.get(), MaxDatagramSize, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            followUpText_ = SystemErrorText(errno);
            session_->Failed(followUpText_);
            return Apply(nowUs);
        }
        if (received == 0)
            continue; // an empty datagram carries nothing
        const bool fromPeer = SenderIsPeer(sender);
        const std::string_view packet(buffer.get(), static_cast<std::size_t>(received));
        if (sharedPort_ != 0 && TakenAsRequest(packet, sender, fromPeer, nowUs))
            continue;
        if (fromPeer && !heardFromClient_.load(std::memory_order_relaxed))
            heardFromClient_.store(true);
        strangerAddress_ = sender;
        strangerLength_ = senderLength;
        session_->Datagram(nowUs, packet, fromPeer);
        Apply(nowUs);
    }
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

void TTFTPTransfer::CloseSharedEndpoint() {
    if (sharedPort_ == 0 || !socket_.IsOpen())
        return;
    // A client that keeps its port sends its next request right after its final ACK: it may be
    // queued behind the datagram that ended the transfer. It is handed on once the endpoint is
    // closed, since until then the kernel would give this endpoint the next transfer's datagrams.
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    for (int count = 0; count < 64; ++count) {
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(socket_.Handle(), buffer.get(), MaxDatagramSize, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            break;
        const std::string_view packet(buffer.get(), static_cast<std::size_t>(received));
        const std::uint16_t opcode = GetOpcode(packet);
        // The client's late ACKs and DATA belong to the transfer that ended; anything else is the
        // listener's.
        if (!SenderIsPeer(sender) || opcode == opRRQ || opcode == opWRQ)
            HoldRequest(packet, sender);
    }
    socket_.Close();
    std::vector<THeldRequest> held;
    held.swap(heldRequests_);
    for (const THeldRequest& request : held)
        if (OnRequest)
            OnRequest(request.Packet, request.Sender, localIP_, sharedPort_);
}

void TTFTPTransfer::TimerFired(std::uint64_t nowUs) {
    session_->Timer(nowUs);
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
            if (!Carry(action, nowUs)) {
                again = true; // the session has new actions for the follow-up event
                break;
            }
        }
    }
    if (!session_->Ended())
        ReportProgress(nowUs);
}

bool TTFTPTransfer::Carry(const TAction& action, std::uint64_t nowUs) {
    switch (action.Kind) {
    case TActionKind::Send:
        if (socket_.SendDatagram(action.Bytes) || !action.Critical)
            return true;
        followUpText_ = socket_.LastErrorText();
        session_->Failed(followUpText_);
        return false;
    case TActionKind::SendError:
        SendErrorPacket(action);
        return true;
    case TActionKind::SendToSender:
        ::sendto(socket_.Handle(), action.Bytes.data(), action.Bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&strangerAddress_), strangerLength_);
        return true;
    case TActionKind::SendBlocks:
        return SendBlocks(action);
    case TActionKind::Write:
        if (upload_.Write(action.Bytes, followUpText_))
            return true;
        uploadSession_->WriteFailed(followUpText_);
        return false;
    case TActionKind::Commit: {
        using TResult = TUploadSession::TCommitResult;
        TResult result = TResult::Refused;
        switch (upload_.Commit(settings_.FileConflictMode, followUpText_)) {
        case TUploadFile::TCommit::Committed:
            result = TResult::Committed;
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
        uploadSession_->CommitDone(nowUs, result, followUpText_);
        return false;
    }
    case TActionKind::Finish:
        ReportFinished();
        return true;
    case TActionKind::Close:
        return true;
    }
    return true;
}

bool TTFTPTransfer::HeardFromClient() const {
    // Looked at in the order a client's answer moves through them (queued at the endpoint, being
    // taken off by the loop, recorded), so that an answer on its way is never missed between two.
    int queued = 0;
    if (socket_.IsOpen() && ::ioctl(socket_.Handle(), FIONREAD, &queued) == 0 && queued > 0)
        return true;
    return receiving_.load() || heardFromClient_.load();
}

bool TTFTPTransfer::SendBlocks(const TAction& action) {
    // One read for the whole burst, from the page cache: the blocks are contiguous in the file, and
    // they are sent from where they were read.
    thread_local std::vector<char> data;
    thread_local std::vector<char> headers;
    thread_local std::vector<TDatagramParts> datagrams;
    if (data.size() < action.Length)
        data.resize(action.Length);
    std::size_t length = 0;
    while (length < action.Length) {
        const ssize_t got = ::pread(file_.Get(), data.data() + length, action.Length - length,
                                    action.Offset + static_cast<std::int64_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The file shrank while it was being sent.
            download_->ReadFailed("Stream read error");
            return false;
        }
        length += static_cast<std::size_t>(got);
    }
    const std::size_t blockSize = negotiated_.BlockSize;
    if (headers.size() < action.Count * DataHeaderSize)
        headers.resize(action.Count * DataHeaderSize);
    datagrams.clear();
    for (std::uint32_t i = 0; i < action.Count; ++i) {
        const std::size_t start = std::size_t{i} * blockSize;
        const std::size_t size = start >= length ? 0 : std::min(blockSize, length - start);
        char* header = headers.data() + std::size_t{i} * DataHeaderSize;
        WriteDataHeader(header, WireBlock(action.FirstBlock + i));
        datagrams.push_back({std::string_view(header, DataHeaderSize), std::string_view(data.data() + start, size)});
    }
    if (socket_.SendDatagrams(datagrams.data(), datagrams.size()) || !action.Critical)
        return true;
    followUpText_ = socket_.LastErrorText();
    session_->Failed(followUpText_);
    return false;
}

void TTFTPTransfer::SendErrorPacket(const TAction& action) {
    thread_local std::string packet;
    BuildErrorPacket(packet, action.Code,
                     WithoutServerPaths(std::string(action.Text), localPath_, filename_, settings_.RootDirectory));
    socket_.SendDatagram(packet);
}

void TTFTPTransfer::ReportFinished() {
    file_.Reset();
    upload_.Discard();
    UpdateStats();
    if (OnFinished)
        OnFinished(*this);
}

bool TTFTPTransfer::OpenForRead(std::int64_t& size, TErrorCode& code, std::string& error) {
    std::string relative;
    UniqueFd file;
    // Resolved beneath the root: a link leading out of it is as good as no file (EXDEV).
    // O_NONBLOCK keeps a FIFO planted below the root from blocking the open forever.
    if (ResolveBelowRoot(relative))
        file = root_->OpenFile(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        const int reason = errno;
        code = errFileNotFound;
        if (reason == ENOENT || reason == ENOTDIR || reason == EXDEV || reason == ELOOP) {
            error = Translate("File not found");
        } else if (reason == EACCES || reason == EPERM) {
            // A file the server may not read is refused as the policy refusals are: the client learns
            // neither that it exists nor why it cannot have it.
            code = errAccessViolation;
            error = "Access denied";
        } else {
            code = errUndefined;
            error = Format("Unable to open file \"%s\": %s", filename_, SystemErrorText(reason));
        }
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Only regular files are served: a directory or a device has no size to announce or end.
        error = Translate("File not found");
        return false;
    }
    size = info.st_size;
    // The file is read on the loop, which serves other clients too: a read from the page cache
    // costs microseconds, one from a slow disk stalls the loop's other transfers for as long (one
    // burst of at most 128 KiB at a time). Boot files are few and hot, so after the first client
    // they are in the cache; for the first, the kernel is asked to read the whole file ahead now,
    // without waiting, so that the transfer's own reads mostly find it there.
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_WILLNEED);
    file_ = std::move(file);
    return true;
}

bool TTFTPTransfer::OpenForWrite(TErrorCode& code, std::string& error) {
    std::string relative;
    TUploadFile::TOpen opened = TUploadFile::TOpen::Failed;
    if (ResolveBelowRoot(relative))
        opened = upload_.Open(root_, relative, static_cast<std::uint32_t>(id_), settings_.FileConflictMode, error);
    else
        error = Format("Unable to create file \"%s\": %s", filename_, SystemErrorText(errno));
    if (opened == TUploadFile::TOpen::Opened)
        return true;
    if (opened == TUploadFile::TOpen::TargetExists) {
        code = errFileExists;
        error = "File already exists";
    } else {
        // Refused: error is the standard text of the access violation.
        code = errAccessViolation;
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
