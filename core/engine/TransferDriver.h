#pragma once
// What the two directions of a transfer share below the transfer itself: the way to its file (one
// operation at a time, on a worker), the one way a transfer fails, and the faces between the
// transfer and the driver of its direction (core/DownloadDriver.h, core/UploadDriver.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/RootDirectory.h"
#include "common/base/Types.h"
#include "core/engine/FileWorkers.h"
#include "core/protocol/TransferCore.h"
#include "net/DatagramEndpoint.h"

namespace tarnvale {

// Every way a transfer can fail. All of them go the same way (TDriverHost::FailWith), so that the
// client is told, and the outcome decided, in one place whatever the cause.
struct TFailure {
    enum class TKind : std::uint8_t {
        Setup,       // no endpoint could be made: nobody can be told, and the transfer never runs
        Endpoint,    // a receive, or a send the session cannot do without, failed
        Internal,    // something raised inside a step
        Refused,     // the file could not be opened or created: Code and Text go to the client
        File,        // a read came short (the file shrank) or a write failed
        FileStalled, // a file operation outlasted the transfer's budget
        Cancelled,   // the owner stopped the transfer
    };
    TKind Kind = TKind::Internal;
    std::string Text;
    TErrorCode Code = errUndefined;
};

// A transfer's file, reached only through operations that its host (the loop, which hands them to
// the workers) carries out one at a time and in order.
class TTransferFileOps {
public:
    // The host and the transfer's name on it; the file is made here, empty until an open fills it.
    void Attach(TFileOpHost& host, std::uint64_t key);
    bool Attached() const { return host_ != nullptr; }
    const std::shared_ptr<TTransferFile>& File() const { return file_; }
    // An operation on the file, to be filled in and queued.
    std::shared_ptr<TFileOp> New(TFileOpKind kind) const;
    void Queue(std::shared_ptr<TFileOp> op);
    // An operation came back: true when it is the one waited for, which is then no longer under way.
    bool Completed(TFileOp& op);
    // Hands the next queued operation over once none is under way.
    void DispatchNext();
    // The operation under way; null for none.
    const TFileOp* InFlight() const { return inFlight_.get(); }
    // The transfer waits for what is under way and queued: its completion must wake the loop.
    void MarkUrgent();
    // Nothing under way or queued is waited for any more; what a worker still runs is dropped there.
    void Abandon();
    // Drops what is queued and hands the file to a worker, where closing it may take its time.
    void Release();

private:
    void ClearQueued();

    TFileOpHost* host_ = nullptr;
    std::uint64_t key_ = 0;
    std::shared_ptr<TTransferFile> file_;
    std::shared_ptr<TFileOp> inFlight_;
    // In order behind the one under way, from nextQueued_ on: seldom more than a few, and none for
    // most transfers, whose every operation goes straight out. Empty, it holds no memory (a deque
    // allocates two blocks as it is made, once per transfer).
    std::vector<std::shared_ptr<TFileOp>> queued_;
    std::size_t nextQueued_ = 0;
};

// What a direction's driver uses of the transfer it drives for.
class TDriverHost {
public:
    virtual TDatagramEndpoint& Endpoint() = 0;
    virtual TTransferFileOps& FileOps() = 0;
    // The one failure path: tells the session (which tells the client) and records the outcome.
    // True when the session has new actions to carry: the caller applies them, or hands them to the
    // action loop it interrupted by returning false from Carry.
    virtual bool FailWith(const TFailure& failure) = 0;
    // Carries out the session's actions of the event just given.
    virtual void Apply(std::uint64_t nowUs) = 0;
    // What had to go before the end could be told (RemoveLeftovers) has gone.
    virtual void LeftoversRemoved() = 0;
    // The time a file operation may take before the transfer gives up on it.
    virtual std::uint64_t FileBudgetUs() const = 0;

protected:
    ~TDriverHost() = default;
};

// The session of one direction and the state of its file, driven by the transfer.
class TTransferDriver {
public:
    virtual ~TTransferDriver() = default;

    virtual TSessionBase& Session() = 0;
    virtual const TSessionBase& Session() const = 0;
    // Queues the open of the file at relative below root.
    virtual void Open(const std::shared_ptr<const TRootDirectory>& root, const std::string& relative) = 0;
    // Starts with a file opened for this transfer before it began; false when this direction opens
    // its own.
    virtual bool TakeOpened(std::uint64_t /*nowUs*/, std::shared_ptr<const TOpenFile> /*file*/) { return false; }
    // The file has no name below the root; reason is the error number.
    virtual void RefuseUnresolved(int reason) = 0;
    // One of this direction's operations came back.
    virtual void FileDone(std::uint64_t nowUs, TFileOp& op) = 0;
    // Carries an action only this direction takes (blocks to send, bytes to write, the commit);
    // false when the session was handed a follow-up event, whose actions replace the rest.
    virtual bool Carry(const TAction& action) = 0;
    // Tells the session that a read or a write failed, as this direction words it for the client.
    virtual void FileFailed(std::string_view text) = 0;
    // Something of the file must go before the end is told (an upload's temporary file).
    virtual bool HoldsLeftovers() const { return false; }
    // Starts that removal; the driver calls LeftoversRemoved when it is done.
    virtual void RemoveLeftovers() {}
    // Forgets what the driver holds of the file's bytes: the file is no longer read for it.
    virtual void DropFileState() {}
    // The smoothed round trip of a window; 0 when not measured.
    virtual std::uint64_t RoundTripUs() const { return 0; }
    // The name the replaced file was kept under; empty when none was.
    virtual const std::string& KeptOldFileAs() const;
};

} // namespace tarnvale
