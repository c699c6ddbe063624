#pragma once
// An upload is received into a temporary file beside its target and put in place only when it is
// complete, so that a failed or cancelled upload leaves no partial file, an existing target stays
// untouched until then, and a concurrent download never sees a half-written file.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/UniqueFd.h"

namespace tarnvale {

class TUploadFile {
public:
    enum class TCommit { Committed, TargetExists, WriteFailed, Failed };

    TUploadFile() = default;
    TUploadFile(const TUploadFile&) = delete;
    TUploadFile& operator=(const TUploadFile&) = delete;
    ~TUploadFile() { Discard(); }

    // Creates the target's directory if needed and a fresh temporary file in it. The temporary name
    // holds ":", which the path validator refuses, so no client can request it.
    bool Open(const std::string& targetPath, std::uint32_t uniqueId, std::string& error);
    // Appends data. Blocks are gathered and written in large pieces: the file is only put in place
    // when complete, so nothing depends on a block reaching the disk before the next one arrives.
    bool Write(std::string_view data, std::string& error);
    // Moves the temporary file to the target. Conflict mode 0 (and unknown modes) replace the target,
    // 1 first moves an existing target aside to a time-stamped name, 2 never replaces an existing file.
    TCommit Commit(std::uint8_t conflictMode, std::string& error);
    // Removes the temporary file; nothing happens once committed.
    void Discard();

    bool IsOpen() const { return fd_.Valid(); }
    const std::string& TemporaryPath() const { return temporaryPath_; }

private:
    // Moves an existing target aside; backup names where it went (empty when there was none).
    bool MoveExistingAside(std::string& backup, std::string& error);
    bool Flush(std::string& error);

    UniqueFd fd_;
    std::string targetPath_;
    std::string temporaryPath_;
    std::string pending_; // gathered data not yet written
};

// The name an existing file is moved to before an upload replaces it in conflict mode 1.
std::string BackupName(const std::string& targetPath, const std::string& stamp, int attempt);

} // namespace tarnvale
