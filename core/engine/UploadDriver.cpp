/*
 * Runs an upload's file work on the host's file workers. Open queues the open of a temporary file,
 * and Carry gathers written bytes into large batches. A Commit action queues the last batch
 * together with the commit. FileDone receives each finished op, and its handlers pass the outcome
 * to the session or to FailWith, mostly followed by Apply. temporaryFile_ tracks whether a
 * temporary file may remain for RemoveLeftovers to discard.
 */
#include "core/engine/UploadDriver.h"

#include <utility>

#include "common/base/FileSystem.h"
#include "common/base/Format.h"

namespace tarnvale {

namespace {

// An upload is written in pieces of this size.
constexpr std::size_t WriteBatchBytes = 256 * 1024;

// Refused and Failed both map to Refused, and so does any value outside the enumeration, since it
// falls out of the switch.
TUploadSession::TCommitResult CommitResult(TUploadFile::TCommit commit) {
    using TResult = TUploadSession::TCommitResult;
    switch (commit) {
    case TUploadFile::TCommit::Committed:
        return TResult::Committed;
    case TUploadFile::TCommit::TargetExists:
        return TResult::TargetExists;
    case TUploadFile::TCommit::WriteFailed:
        return TResult::WriteFailed;
    case TUploadFile::TCommit::Refused:
    case TUploadFile::TCommit::Failed:
        break;
    }
    return TResult::Refused;
}

} // namespace

TUploadDriver::TUploadDriver(TDriverHost& host, const TSessionConfig& config, std::string filename,
                             std::uint32_t id, std::uint8_t conflictMode)
    : host_(host), filename_(std::move(filename)), id_(id), conflictMode_(conflictMode), session_(config) {}

void TUploadDriver::Open(const std::shared_ptr<const TRootDirectory>& root, const std::string& relative) {
    auto op = host_.FileOps().New(TFileOpKind::OpenForWrite);
    // Everything is captured by value because the lambda runs on a worker after Open has returned.
    // The TOpen result travels back as an int in op.Result.
    op->Work = [root, relative, id = id_, mode = conflictMode_](TFileOp& op) {
        op.Result = static_cast<int>(op.File->Upload.Open(root, relative, id, mode, op.Error));
    };
    host_.FileOps().Queue(std::move(op));
}

void TUploadDriver::RefuseUnresolved(int reason) {
    host_.FailWith({TFailure::TKind::Refused,
                    Format("Unable to create file \"%s\": %s", filename_, SystemErrorText(reason)),
                    errAccessViolation});
}

void TUploadDriver::FileDone(std::uint64_t nowUs, TFileOp& op) {
    switch (op.Kind) {
    case TFileOpKind::OpenForWrite:
        Opened(nowUs, op);
        break;
    case TFileOpKind::Write:
        // A nonzero Result marks a failed write. Apply runs only when FailWith returns true.
        if (op.Result != 0 && host_.FailWith({TFailure::TKind::File, op.Error}))
            host_.Apply(nowUs);
        break;
    case TFileOpKind::Commit:
        Committed(nowUs, op);
        break;
    case TFileOpKind::Discard:
        // The Discard op has run, so no temporary file remains.
        temporaryFile_ = false;
        host_.LeftoversRemoved();
        break;
    default:
        break;
    }
}

void TUploadDriver::Opened(std::uint64_t nowUs, TFileOp& op) {
    if (session_.Ended())
        return; // cancelled while the file was opened
    // Only Opened starts the session. TargetExists and every other result, Failed included, end it
    // through FailWith.
    switch (static_cast<TUploadFile::TOpen>(op.Result)) {
    case TUploadFile::TOpen::Opened:
        temporaryFile_ = true;
        session_.Start(nowUs);
        break;
    case TUploadFile::TOpen::TargetExists:
        host_.FailWith({TFailure::TKind::Refused, "File already exists", errFileExists});
        break;
    default:
        // Refused: the error is the standard text of the access violation.
        host_.FailWith({TFailure::TKind::Refused, op.Error, errAccessViolation});
        break;
    }
    host_.Apply(nowUs);
}

bool TUploadDriver::Carry(const TAction& action) {
    if (action.Kind == TActionKind::Write) {
        // Gathered and written in large pieces: the file is put in place only when complete, so
        // nothing depends on a block reaching the disk before the next one arrives.
        pendingWrite_.append(action.Bytes);
        // For example, three blocks of 100 KiB give 300 KiB, which is at least 256 KiB, so one 300
        // KiB write is queued. A smaller remainder waits for the next block or for the commit.
        if (pendingWrite_.size() >= WriteBatchBytes)
            QueueWrite();
    } else if (action.Kind == TActionKind::Commit) {
        QueueCommit();
    }
    return true;
}

void TUploadDriver::QueueWrite() {
    auto op = host_.FileOps().New(TFileOpKind::Write);
    // A moved-from string is valid but unspecified, so it is reassigned and reserved to give an
    // empty buffer with room for a whole batch.
    op->Data = std::move(pendingWrite_);
    pendingWrite_ = std::string();
    pendingWrite_.reserve(WriteBatchBytes);
    op->Work = [](TFileOp& op) {
        if (!op.File->Upload.Write(op.Data, op.Error))
            op.Result = 1;
        op.Data = std::string();
    };
    host_.FileOps().Queue(std::move(op));
}

void TUploadDriver::QueueCommit() {
    auto op = host_.FileOps().New(TFileOpKind::Commit);
    // The last partial batch rides with the commit, so the same worker writes it before
    // committing.
    op->Data = std::move(pendingWrite_);
    pendingWrite_.clear();
    op->Work = [mode = conflictMode_, lockWaitUs = host_.FileBudgetUs()](TFileOp& op) {
        TUploadFile& upload = op.File->Upload;
        if (!op.Data.empty() && !upload.Write(op.Data, op.Error)) {
            // If the final write fails, the temporary file is removed and WriteFailed is reported
            // without trying the commit.
            upload.Discard();
            op.Result = static_cast<int>(TUploadFile::TCommit::WriteFailed);
            return;
        }
        op.Result = static_cast<int>(upload.Commit(mode, op.Error, lockWaitUs));
        op.KeptAs = upload.KeptAs();
    };
    host_.FileOps().Queue(std::move(op));
}

void TUploadDriver::Committed(std::uint64_t nowUs, TFileOp& op) {
    const TUploadSession::TCommitResult result = CommitResult(static_cast<TUploadFile::TCommit>(op.Result));
    if (result == TUploadSession::TCommitResult::Committed)
        keptOldFileAs_ = std::move(op.KeptAs);
    // Committed or discarded: no temporary file is left either way.
    temporaryFile_ = false;
    commitText_ = op.Error;
    session_.CommitDone(nowUs, result, commitText_);
    host_.Apply(nowUs);
}

void TUploadDriver::RemoveLeftovers() {
    auto op = host_.FileOps().New(TFileOpKind::Discard);
    // The FileDone Discard case then clears temporaryFile_ and reports LeftoversRemoved.
    op->Work = [](TFileOp& op) { op.File->Upload.Discard(); };
    host_.FileOps().Queue(std::move(op));
}

} // namespace tarnvale
