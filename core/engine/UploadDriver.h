#pragma once
// An upload's session and its file: the bytes go to a temporary file in large writes on a worker,
// and the file is put in place (or removed) only once the upload has ended.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/TransferDriver.h"

namespace tarnvale {

class TUploadDriver final : public TTransferDriver {
public:
    // filename is the name the client asked for, for the texts it is sent; id makes the temporary
    // file's name unique; conflictMode is how an existing file is treated.
    TUploadDriver(TDriverHost& host, const TSessionConfig& config, std::string filename, std::uint32_t id,
                  std::uint8_t conflictMode);

    TSessionBase& Session() override { return session_; }
    const TSessionBase& Session() const override { return session_; }
    void Open(const std::shared_ptr<const TRootDirectory>& root, const std::string& relative) override;
    void RefuseUnresolved(int reason) override;
    void FileDone(std::uint64_t nowUs, TFileOp& op) override;
    bool Carry(const TAction& action) override;
    void FileFailed(std::string_view text) override { session_.WriteFailed(text); }
    bool HoldsLeftovers() const override { return temporaryFile_; }
    void RemoveLeftovers() override;
    const std::string& KeptOldFileAs() const override { return keptOldFileAs_; }

private:
    void Opened(std::uint64_t nowUs, TFileOp& op);
    void QueueWrite();
    void QueueCommit();
    void Committed(std::uint64_t nowUs, TFileOp& op);

    TDriverHost& host_;
    const std::string filename_;
    const std::uint32_t id_;
    const std::uint8_t conflictMode_;
    TUploadSession session_;
    std::string pendingWrite_;   // the bytes gathered for the next write
    bool temporaryFile_ = false; // the temporary file exists
    std::string keptOldFileAs_;
    std::string commitText_; // the commit's reason, which the session's actions point into
};

} // namespace tarnvale
