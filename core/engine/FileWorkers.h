#pragma once
// File operations run on a few threads of their own, never on an event loop: a read from a slow
// disk or a hung network mount then stalls only the transfer that waits for it. A loop hands an
// operation to the workers and gets it back, done, through its mailbox (an eventfd and a queue).
//
// Every object a worker touches is shared with it (the operation, the transfer's file, the loop's
// mailbox), so that a worker abandoned in a read that never returns touches no freed memory when
// it does return, whatever has been destroyed meanwhile.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/UniqueFd.h"
#include "core/engine/OpenFiles.h"
#include "core/engine/UploadFile.h"

namespace tarnvale {

// The file of one transfer: the descriptor a download reads (shared with the other downloads of the
// same file), or the upload being received. Shared by the transfer and its operations; the last
// owner closes it, always on a worker.
struct TTransferFile {
    // Held by each operation while it runs: an operation abandoned by its transfer may still run
    // when the file's release does.
    std::mutex Lock;
    std::shared_ptr<const TOpenFile> Reading;
    TUploadFile Upload;
};

enum class TFileOpKind : std::uint8_t { OpenForRead, Read, OpenForWrite, Write, Commit, Discard };

// One file operation: what it works on, its result, and the loop it returns to.
struct TFileOp {
    TFileOpKind Kind = TFileOpKind::Read;
    std::shared_ptr<TTransferFile> File;
    // Runs on a worker; touches only this operation and what it holds.
    std::function<void(TFileOp&)> Work;
    std::uint64_t StartedUs = 0;
    std::int64_t Offset = 0;
    std::size_t Length = 0;
    std::string Data;      // to be written
    // Read from the file: Length bytes were asked for, Got came. Not zero-filled first.
    std::unique_ptr<char[]> Bytes;
    std::size_t Got = 0;
    // The transfer waits for this operation: its completion wakes the loop. Without it (a read
    // ahead), the completion waits in the mailbox until the loop turns anyway. Set by the loop,
    // read by the worker under the mailbox's lock.
    std::atomic<bool> Urgent{true};
    std::int64_t Size = 0; // of a file opened for reading
    int Result = 0;        // the kind's outcome code
    std::string Error;
    // A commit's name for the file it replaced and kept (conflict mode 1): the transfer's file may be
    // gone by the time the loop reads the result.
    std::string KeptAs;
};

// Where a transfer's file operations run: its event loop, which hands them to the workers and
// gives them back (FileDone), or a simulation that runs them at once.
class TFileOpHost {
public:
    // The operation comes back to the transfer named key, unless it has been let go by then.
    virtual void SubmitFileOp(std::uint64_t key, std::shared_ptr<TFileOp> op) = 0;
    // Drops what the operation holds (its file) where closing may wait.
    virtual void ReleaseFileOp(std::shared_ptr<TFileOp> op) = 0;

protected:
    ~TFileOpHost() = default;
};

// Where finished operations wait for their loop: shared by the loop and the workers, so that a
// worker that returns after the loop has gone posts into a closed box instead of freed memory.
class TLoopMailbox {
public:
    struct TDelivery {
        std::uint64_t Key; // the transfer's key on its loop
        std::shared_ptr<TFileOp> Op;
    };

    bool Open(std::string& error);
    int Fd() const { return wake_.Get(); }
    // Wakes the loop. Safe from any thread.
    void Wake() const;
    // False when the loop no longer takes deliveries. Wakes the loop for an urgent operation.
    bool Post(TDelivery delivery);
    // Deliveries are waiting (an urgent one has woken the loop, another waits for its next turn).
    bool HasPosts();
    std::vector<TDelivery> Take();
    // No delivery is taken after this; those waiting are returned.
    std::vector<TDelivery> Close();

private:
    UniqueFd wake_;
    std::mutex lock_;
    std::vector<TDelivery> posted_; // guarded by lock_
    bool closed_ = false;           // guarded by lock_
};

class TFileWorkers {
public:
    // Threads are started as work arrives, up to maxThreads; they stay for later work.
    explicit TFileWorkers(std::size_t maxThreads = DefaultMaxThreads);
    TFileWorkers(const TFileWorkers&) = delete;
    TFileWorkers& operator=(const TFileWorkers&) = delete;
    // Lets the work already handed over run, for at most abandonAfterMs; a worker still busy then
    // (a read on a hung mount) is abandoned: detached, with nothing of this object left to touch.
    ~TFileWorkers();

    // Runs the work on a worker thread; false when there is none and none can be started.
    bool Submit(std::function<void()> work);
    // Drops what an operation holds (its file first of all) on a worker, where closing a file may
    // wait as long as it likes.
    void Release(std::shared_ptr<TFileOp> op);

    static constexpr std::size_t DefaultMaxThreads = 32;
    static constexpr int AbandonAfterMs = 1000;
    // How long an idle worker holds the files let go of before it closes them without other work.
    static constexpr int HoldReleasesMs = 50;

private:
    struct TShared;
    struct TWorker;
    static void Serve(const std::shared_ptr<TShared>& shared, const std::shared_ptr<TWorker>& worker);

    const std::size_t maxThreads_;
    std::shared_ptr<TShared> shared_;
};

} // namespace tarnvale
