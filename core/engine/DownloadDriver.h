#pragma once
// A download's session and its file: the bytes are read ahead on a worker, or taken straight from
// the page cache, so that the blocks the session asks for are there when it asks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/FunctionRef.h"
#include "core/engine/TransferDriver.h"

namespace tarnvale {

class TDownloadDriver final : public TTransferDriver {
public:
    // filename is the name the client asked for, for the texts it is sent.
    TDownloadDriver(TDriverHost& host, const TSessionConfig& config, std::string filename);

    TSessionBase& Session() override { return session_; }
    const TSessionBase& Session() const override { return session_; }
    void Open(const std::shared_ptr<const TRootDirectory>& root, const std::string& relative) override;
    bool TakeOpened(std::uint64_t nowUs, std::shared_ptr<const TOpenFile> file) override;
    void RefuseUnresolved(int reason) override;
    void FileDone(std::uint64_t nowUs, TFileOp& op) override;
    bool Carry(const TAction& action) override;
    void FileFailed(std::string_view text) override { session_.ReadFailed(text); }
    void DropFileState() override;
    std::uint64_t RoundTripUs() const override { return session_.SmoothedRttUs(); }

private:
    // A run of DATA blocks the session asked for, waiting for its bytes to be read.
    struct TBlocks {
        std::uint32_t FirstBlock = 0;
        std::uint32_t Count = 0;
        std::int64_t Offset = 0;
        std::size_t Length = 0;
        bool Critical = false;
    };
    // Bytes as one read brought them: kept as they came, never copied.
    struct TPiece {
        std::unique_ptr<char[]> Bytes;
        std::size_t Size = 0;
    };

    // A file that did not open: not found, not readable (an access violation that tells nothing of
    // the file), or the system's reason.
    void RefuseUnopened(int reason);
    void Opened(std::uint64_t nowUs, TFileOp& op);
    void StartSending(std::uint64_t nowUs, std::int64_t fileSize);
    void ReadDone(std::uint64_t nowUs, TFileOp& op);
    bool SendBlocks(const TAction& action);
    // Sends blocks whose bytes are all read; false when the session was told of a failure.
    bool SendFromCache(const TBlocks& blocks);
    // Sends blocks read at once from the page cache, held only while they are sent; nothing when the
    // cache does not hold them all, or the result of the send.
    std::optional<bool> SendFromPageCache(const TBlocks& blocks);
    // Sends blocks whose bytes locate finds by their offset in the file.
    bool SendBytes(const TBlocks& blocks, FunctionRef<const char*(std::int64_t offset)> locate);
    // The page cache missed: from now on the transfer reads ahead of need and keeps what it read
    // until it is acknowledged.
    void StartReadingAhead();
    // Reads on from the end of what is read, so that the two windows after the furthest asked for
    // are read before they are asked for; false when sending blocks that waited for a read failed
    // the transfer.
    bool ReadAhead();
    // Sends the waiting blocks whose bytes are read, in order; false when a send failed the transfer.
    bool SendWaitingBlocks();
    // Leaves the blocks the client has acknowledged out of blocks; false when none is left.
    bool LeaveOutAcknowledged(TBlocks& blocks) const;
    // Takes the bytes up to end from the page cache without waiting; false when they are not all there.
    bool ReadCachedNow(std::int64_t end);
    std::int64_t CacheEnd() const { return cacheOffset_ + cachedBytes_; }
    std::size_t ReadAheadBytes() const;
    std::size_t BlockSize() const { return session_.Negotiated().BlockSize; }
    std::size_t WindowBytes() const;

    TDriverHost& host_;
    const std::string filename_;
    TDownloadSession session_;
    // The bytes read, from cacheOffset_ on, and the blocks waiting for more. A few pieces at most
    // (the read-ahead is bounded), and a vector allocates nothing until the first one, where a
    // deque allocates two blocks for every transfer.
    std::vector<TPiece> pieces_;
    std::int64_t cacheOffset_ = 0;
    std::int64_t cachedBytes_ = 0;
    std::int64_t fileSize_ = 0;
    std::vector<TBlocks> waitingBlocks_;
    std::int64_t requestedEnd_ = 0; // the end of the furthest blocks asked for
    bool readQueued_ = false;
    bool readNowWorks_ = true; // the file system takes reads that never wait
    // While the file is in the page cache, each window is read as it is sent and nothing is kept:
    // ten thousand transfers of one boot image then hold no copies of it. A miss turns to reading
    // ahead, for good, since a file that was not cached once is likely to miss again.
    bool readsFromCache_ = true;
};

} // namespace tarnvale
