#include "core/engine/DownloadDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/UniqueFd.h"
#include "core/engine/OpenFiles.h"
#include "core/protocol/Packet.h"
#include "lang/Lang.h"

namespace tarnvale {

namespace {

// A download is read ahead two windows at a time, and by at least the smaller of these bounds.
constexpr std::size_t MinReadAheadBytes = 64 * 1024;
constexpr std::size_t MaxReadAheadBytes = 8 * 1024 * 1024;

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

// Opens the file for reading below the root, learns its size and reads its first op.Length bytes.
// The descriptor is the one the other downloads of the same version share, when one is open: this
// open then only resolved the name, with the same checks and refusals. On a worker.
void OpenAndReadFirst(const TRootDirectory& root, const std::string& relative, TFileOp& op) {
    struct stat info {};
    op.File->Reading = TOpenFiles::OfProcess().Open(root, relative, info, op.Result);
    if (!op.File->Reading)
        return;
    op.Size = info.st_size;
    op.Length = static_cast<std::size_t>(std::min<std::int64_t>(op.Size, static_cast<std::int64_t>(op.Length)));
    ReadAt(op.File->Reading->Fd(), op);
}

} // namespace

TDownloadDriver::TDownloadDriver(TDriverHost& host, const TSessionConfig& config, std::string filename)
    : host_(host), filename_(std::move(filename)), session_(config) {}

void TDownloadDriver::Open(const std::shared_ptr<const TRootDirectory>& root, const std::string& relative) {
    auto op = host_.FileOps().New(TFileOpKind::OpenForRead);
    // Only the first window: what follows is read when it is asked for (see SendBlocks), so that a
    // transfer that has just begun holds no more of the file than it is about to send.
    op->Length = std::min(ReadAheadBytes(), std::max(WindowBytes() - WindowBytes() % BlockSize(), BlockSize()));
    op->Work = [root, relative](TFileOp& op) { OpenAndReadFirst(*root, relative, op); };
    host_.FileOps().Queue(std::move(op));
}

void TDownloadDriver::RefuseUnresolved(int) {
    host_.FailWith({TFailure::TKind::Refused, Translate("File not found"), errFileNotFound});
}

void TDownloadDriver::RefuseUnopened(int reason) {
    if (reason == ENOENT || reason == ENOTDIR || reason == EXDEV || reason == ELOOP)
        return RefuseUnresolved(reason);
    // A file the server may not read is refused as the policy refusals are: the client learns
    // neither that it exists nor why it cannot have it.
    if (reason == EACCES || reason == EPERM) {
        host_.FailWith({TFailure::TKind::Refused, "Access denied", errAccessViolation});
        return;
    }
    host_.FailWith({TFailure::TKind::Refused,
                    Format("Unable to open file \"%s\": %s", filename_, SystemErrorText(reason))});
}

void TDownloadDriver::FileDone(std::uint64_t nowUs, TFileOp& op) {
    if (op.Kind == TFileOpKind::OpenForRead)
        Opened(nowUs, op);
    else if (op.Kind == TFileOpKind::Read)
        ReadDone(nowUs, op);
}

void TDownloadDriver::Opened(std::uint64_t nowUs, TFileOp& op) {
    if (session_.Ended())
        return; // cancelled while the file was opened
    if (op.Result != 0) {
        RefuseUnopened(op.Result);
    } else {
        if (op.Got != 0)
            pieces_.push_back({std::move(op.Bytes), op.Got});
        cachedBytes_ = static_cast<std::int64_t>(op.Got);
        StartSending(nowUs, op.Size);
    }
    host_.Apply(nowUs);
}

bool TDownloadDriver::TakeOpened(std::uint64_t nowUs, std::shared_ptr<const TOpenFile> file) {
    // Nothing read yet: the first window comes from the page cache as it is sent, or from a worker.
    const std::int64_t size = file->Version().Size;
    host_.FileOps().File()->Reading = std::move(file);
    StartSending(nowUs, size);
    return true;
}

void TDownloadDriver::StartSending(std::uint64_t nowUs, std::int64_t fileSize) {
    fileSize_ = fileSize;
    cacheOffset_ = 0;
    session_.Start(nowUs, fileSize);
}

bool TDownloadDriver::Carry(const TAction& action) {
    return action.Kind != TActionKind::SendBlocks || SendBlocks(action);
}

bool TDownloadDriver::SendBlocks(const TAction& action) {
    const TBlocks blocks{action.FirstBlock, action.Count, action.Offset, action.Length, action.Critical};
    const std::int64_t end = blocks.Offset + static_cast<std::int64_t>(blocks.Length);
    const bool held = blocks.Offset >= cacheOffset_ && (end <= CacheEnd() || CacheEnd() >= fileSize_);
    if (readsFromCache_ && !held) {
        if (const std::optional<bool> sent = SendFromPageCache(blocks)) {
            requestedEnd_ = std::max(requestedEnd_, end);
            return ReadAhead() && *sent;
        }
        StartReadingAhead();
    }
    if (blocks.Offset >= cacheOffset_ && end > CacheEnd() && CacheEnd() < fileSize_ && waitingBlocks_.empty())
        ReadCachedNow(end);
    if (blocks.Offset >= cacheOffset_ && (end <= CacheEnd() || CacheEnd() >= fileSize_)) {
        if (!SendFromCache(blocks))
            return false;
        requestedEnd_ = std::max(requestedEnd_, end);
        return ReadAhead();
    }
    // Not read yet: sent when the bytes come. A time-out meanwhile asks for the same blocks again.
    const bool known = std::any_of(waitingBlocks_.begin(), waitingBlocks_.end(), [&](const TBlocks& waiting) {
        return waiting.FirstBlock == blocks.FirstBlock && waiting.Count == blocks.Count;
    });
    if (!known)
        waitingBlocks_.push_back(blocks);
    // The read under way is waited for now: its completion must wake the loop.
    host_.FileOps().MarkUrgent();
    requestedEnd_ = std::max(requestedEnd_, end);
    return ReadAhead();
}

bool TDownloadDriver::SendFromCache(const TBlocks& blocks) {
    if (blocks.Offset < cacheOffset_ || blocks.Offset + static_cast<std::int64_t>(blocks.Length) > CacheEnd())
        return !host_.FailWith({TFailure::TKind::File, "Stream read error"}); // the file shrank while it was sent
    // Pieces are read a whole number of blocks at a time, so no block spans two of them.
    std::size_t piece = 0;
    std::int64_t pieceOffset = cacheOffset_;
    return SendBytes(blocks, [&](std::int64_t offset) {
        while (piece + 1 < pieces_.size() && offset >= pieceOffset + static_cast<std::int64_t>(pieces_[piece].Size)) {
            pieceOffset += static_cast<std::int64_t>(pieces_[piece].Size);
            ++piece;
        }
        return pieces_.empty() ? "" : pieces_[piece].Bytes.get() + (offset - pieceOffset);
    });
}

bool TDownloadDriver::SendBytes(const TBlocks& blocks, FunctionRef<const char*(std::int64_t offset)> locate) {
    thread_local std::vector<char> headers;
    thread_local std::vector<TDatagramParts> datagrams;
    const std::size_t blockSize = BlockSize();
    if (headers.size() < blocks.Count * DataHeaderSize)
        headers.resize(blocks.Count * DataHeaderSize);
    datagrams.clear();
    std::size_t left = blocks.Length;
    for (std::uint32_t i = 0; i < blocks.Count; ++i) {
        const std::int64_t offset = blocks.Offset + std::int64_t{i} * static_cast<std::int64_t>(blockSize);
        const std::size_t size = std::min(blockSize, left);
        left -= size;
        const char* data = size == 0 ? "" : locate(offset);
        char* header = headers.data() + std::size_t{i} * DataHeaderSize;
        WriteDataHeader(header, WireBlock(blocks.FirstBlock + i));
        datagrams.push_back({std::string_view(header, DataHeaderSize), std::string_view(data, size)});
    }
    TDatagramEndpoint& endpoint = host_.Endpoint();
    if (endpoint.SendDatagrams(datagrams.data(), datagrams.size()) || !blocks.Critical)
        return true;
    return !host_.FailWith({TFailure::TKind::Endpoint, endpoint.LastErrorText()});
}

std::optional<bool> TDownloadDriver::SendFromPageCache(const TBlocks& blocks) {
    thread_local std::vector<char> bytes;
    const std::shared_ptr<TTransferFile>& file = host_.FileOps().File();
    if (!file || !file->Reading || !readNowWorks_ || !waitingBlocks_.empty())
        return std::nullopt;
    const auto length =
        static_cast<std::size_t>(std::min<std::int64_t>(blocks.Length, std::max<std::int64_t>(fileSize_ - blocks.Offset, 0)));
    if (bytes.size() < length)
        bytes.resize(length);
    iovec vector{bytes.data(), length};
    const ssize_t got = length == 0 ? 0 : ::preadv2(file->Reading->Fd(), &vector, 1, blocks.Offset, RWF_NOWAIT);
    if (got < 0 && errno == EOPNOTSUPP)
        readNowWorks_ = false;
    // Not all there (or the file shrank, which the read on a worker then tells for what it is).
    if (got != static_cast<ssize_t>(length))
        return std::nullopt;
    return SendBytes(blocks, [&](std::int64_t offset) { return bytes.data() + (offset - blocks.Offset); });
}

void TDownloadDriver::StartReadingAhead() {
    // From the oldest block still unacknowledged: every block the session may ask for again.
    readsFromCache_ = false;
    pieces_.clear();
    cachedBytes_ = 0;
    cacheOffset_ = (std::int64_t{session_.WindowBase()} - 1) * static_cast<std::int64_t>(BlockSize());
    requestedEnd_ = std::max(requestedEnd_, cacheOffset_);
}

std::size_t TDownloadDriver::WindowBytes() const {
    return BlockSize() * std::max<std::uint16_t>(session_.Negotiated().WindowSize, 1);
}

std::size_t TDownloadDriver::ReadAheadBytes() const {
    // Two windows at a time, and enough windows of small blocks that a page-cache hit costs one
    // wake-up of the loop per many windows rather than one per window; a whole number of blocks.
    const std::size_t bytes = std::clamp<std::size_t>(2 * WindowBytes(), MinReadAheadBytes, MaxReadAheadBytes);
    return std::max<std::size_t>(bytes - bytes % BlockSize(), BlockSize());
}

bool TDownloadDriver::ReadAhead() {
    if (readQueued_ || session_.Ended())
        return true;
    const std::int64_t chunk = static_cast<std::int64_t>(ReadAheadBytes());
    const std::int64_t blockSize = static_cast<std::int64_t>(BlockSize());
    // What lies before the window in flight is acknowledged: it is never sent again.
    const std::int64_t base = (std::int64_t{session_.WindowBase()} - 1) * blockSize;
    std::size_t spent = 0;
    while (spent < pieces_.size() && cacheOffset_ + static_cast<std::int64_t>(pieces_[spent].Size) <= base) {
        cacheOffset_ += static_cast<std::int64_t>(pieces_[spent].Size);
        cachedBytes_ -= static_cast<std::int64_t>(pieces_[spent].Size);
        ++spent;
    }
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(spent));
    if (readsFromCache_)
        return true;
    // The two windows after the one in flight are read while it is in flight, so that the next
    // window is ready when its ACK comes even if a read takes as long as a round trip: a send that
    // waited for its bytes would go out later than the session, which times its answer, believes.
    std::int64_t needed = requestedEnd_ + 2 * static_cast<std::int64_t>(WindowBytes());
    for (const TBlocks& waiting : waitingBlocks_)
        needed = std::max(needed, waiting.Offset + static_cast<std::int64_t>(waiting.Length));
    needed = std::min(needed, fileSize_);
    if (CacheEnd() >= needed)
        return true;
    const std::int64_t start = CacheEnd();
    const std::int64_t wanted = (std::max(chunk, needed - start) + blockSize - 1) / blockSize * blockSize;
    // A page-cache hit is taken at once, as the copy it is: no worker, no wake-up. The blocks that
    // waited for those bytes (they were not cached a moment ago) go out with them, as after a read
    // on a worker: nothing else would send them before the session's time-out.
    if (ReadCachedNow(start + wanted))
        return SendWaitingBlocks();
    auto op = host_.FileOps().New(TFileOpKind::Read);
    op->Offset = start;
    op->Length = static_cast<std::size_t>(std::min(fileSize_ - op->Offset, wanted));
    op->Work = [](TFileOp& op) { ReadAt(op.File->Reading->Fd(), op); };
    // Read ahead of need, it need not wake the loop: the bytes are taken at its next turn.
    op->Urgent.store(!waitingBlocks_.empty());
    readQueued_ = true;
    host_.FileOps().Queue(std::move(op));
    return true;
}

bool TDownloadDriver::ReadCachedNow(std::int64_t end) {
    // Bytes the page cache holds are taken at once with a read that never waits for the disk
    // (RWF_NOWAIT): a copy from memory, cheaper than a hand-off to a worker and back, and a window
    // never leaves later than the session, which times the answer, believes. Anything else (not
    // all cached, or a file system without the flag, such as FUSE) is left to a worker.
    const std::shared_ptr<TTransferFile>& file = host_.FileOps().File();
    if (!file || !file->Reading || !readNowWorks_)
        return false;
    const std::int64_t blockSize = static_cast<std::int64_t>(BlockSize());
    const std::int64_t start = CacheEnd();
    const auto length = static_cast<std::size_t>(
        std::min(fileSize_ - start, (end - start + blockSize - 1) / blockSize * blockSize));
    auto bytes = std::make_unique_for_overwrite<char[]>(length);
    iovec vector{bytes.get(), length};
    const ssize_t got = ::preadv2(file->Reading->Fd(), &vector, 1, start, RWF_NOWAIT);
    if (got < 0 && errno == EOPNOTSUPP)
        readNowWorks_ = false; // not asked again for this file
    if (got != static_cast<ssize_t>(length))
        return false;
    cachedBytes_ += static_cast<std::int64_t>(length);
    pieces_.push_back({std::move(bytes), length});
    return true;
}

void TDownloadDriver::ReadDone(std::uint64_t nowUs, TFileOp& op) {
    readQueued_ = false;
    if (session_.Ended())
        return;
    const std::size_t got = op.Got;
    if (op.Offset == CacheEnd() && got != 0) {
        cachedBytes_ += static_cast<std::int64_t>(got);
        pieces_.push_back({std::move(op.Bytes), got});
    }
    if (got < op.Length) {
        // The file shrank while it was being sent.
        if (host_.FailWith({TFailure::TKind::File, "Stream read error"}))
            host_.Apply(nowUs);
        return;
    }
    if (!SendWaitingBlocks() || !ReadAhead())
        host_.Apply(nowUs);
}

bool TDownloadDriver::SendWaitingBlocks() {
    std::size_t served = 0;
    for (; served < waitingBlocks_.size(); ++served) {
        TBlocks& blocks = waitingBlocks_[served];
        // Blocks acknowledged while they waited (the client had an earlier copy) are not sent again.
        if (!LeaveOutAcknowledged(blocks))
            continue;
        if (blocks.Offset + static_cast<std::int64_t>(blocks.Length) > CacheEnd() && CacheEnd() < fileSize_)
            break;
        if (!SendFromCache(blocks)) {
            waitingBlocks_.clear();
            return false;
        }
    }
    waitingBlocks_.erase(waitingBlocks_.begin(), waitingBlocks_.begin() + static_cast<std::ptrdiff_t>(served));
    return true;
}

bool TDownloadDriver::LeaveOutAcknowledged(TBlocks& blocks) const {
    // The bytes held begin at a block boundary at or before the window's base: what lies before
    // them has been acknowledged.
    if (blocks.Offset >= cacheOffset_)
        return true;
    const auto blockSize = static_cast<std::int64_t>(BlockSize());
    const std::int64_t skipped = (cacheOffset_ - blocks.Offset + blockSize - 1) / blockSize;
    if (skipped >= std::int64_t{blocks.Count})
        return false;
    blocks.FirstBlock += static_cast<std::uint32_t>(skipped);
    blocks.Count -= static_cast<std::uint32_t>(skipped);
    blocks.Offset += skipped * blockSize;
    blocks.Length -= std::min(blocks.Length, static_cast<std::size_t>(skipped * blockSize));
    return true;
}

void TDownloadDriver::DropFileState() {
    pieces_.clear();
    cachedBytes_ = 0;
    waitingBlocks_.clear();
}

} // namespace tarnvale
