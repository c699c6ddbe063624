#pragma once
// An upload is received into a temporary file and put in place only when it is complete, so that a
// failed or cancelled upload leaves no partial file, an existing target stays untouched until then,
// and a concurrent download never sees a half-written file. Everything is reached from the root
// directory's descriptor and resolved beneath it (common/base/RootDirectory.h).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/RootDirectory.h"
#include "common/base/UniqueFd.h"

namespace tarnvale {

class TUploadFile {
public:
    enum class TOpen { Opened, TargetExists, Refused, Failed };
    enum class TCommit { Committed, TargetExists, Refused, WriteFailed, Failed };

    TUploadFile() = default;
    TUploadFile(const TUploadFile&) = delete;
    TUploadFile& operator=(const TUploadFile&) = delete;
    ~TUploadFile() { Discard(); }

    // Checks the target `relative` below the root and creates a fresh temporary file for it.
    // TargetExists: conflict mode 2 and a file is there. Refused: the target is not a regular file,
    // or one this process could not write. Missing directories are not created yet: the temporary
    // file waits in the deepest directory of the target's path that exists, so an upload that never
    // commits leaves no directory behind.
    TOpen Open(std::shared_ptr<const TRootDirectory> root, std::string_view relative, std::uint32_t uniqueId,
               std::uint8_t conflictMode, std::string& error);
    // Appends data. Blocks are gathered and written in large pieces: the file is only put in place
    // when complete, so nothing depends on a block reaching the disk before the next one arrives.
    bool Write(std::string_view data, std::string& error);
    // Creates the missing directories and moves the temporary file to the target. Conflict mode 0
    // (and unknown modes) replace the target, 1 first keeps the existing target under a time-stamped
    // name, 2 never replaces an existing file. A replaced file's permission bits, owner and group
    // carry over to the new one where this process may set them. In mode 1 the commit also holds a
    // lock that other servers over the same root take too, waiting for it at most lockWaitUs.
    TCommit Commit(std::uint8_t conflictMode, std::string& error, std::uint64_t lockWaitUs);
    // Removes the temporary file; nothing happens once committed.
    void Discard();

    bool IsOpen() const { return fd_.Valid(); }
    // After a commit in conflict mode 1: the name, relative to the root, that the replaced file
    // was kept under; empty when no file was replaced.
    const std::string& KeptAs() const { return keptAs_; }
    // The temporary file's name, relative to the root.
    const std::string& TemporaryName() const { return temporaryRelative_; }

private:
    bool Flush(std::string& error);
    bool WriteNow(std::string_view data, std::string& error);
    // Copies the replaced file's read, write and execute bits, owner and group to the temporary file.
    void TakeOverAttributes(const struct stat& replaced);
    void CreateFailure(int errorNumber, std::string& error) const;

    std::shared_ptr<const TRootDirectory> root_;
    UniqueFd fd_;
    UniqueFd temporaryDir_;     // where the temporary file is
    std::string temporaryName_; // its name in that directory
    std::string temporaryRelative_;
    std::string targetDirectory_; // relative to the root, empty for the root itself
    std::string targetName_;
    std::string pending_; // gathered data not yet written
    std::string keptAs_;
};

// The name of a temporary upload file. It begins with a dot and holds "$", which the path validator
// refuses, so that no request can name it; FAT and SMB accept both.
std::string TemporaryUploadName(std::uint32_t uniqueId, std::uint64_t tag);
// Whether a directory entry's name is one this server gives its temporary upload files (also the
// form older versions used).
bool IsTemporaryUploadName(std::string_view name);

// The file in a target's directory whose locks order the commits of several servers in conflict
// mode 1. Like a temporary file's name it holds "$", so no request can name it.
inline constexpr std::string_view CommitLockFileName = ".tarnvale$lock";

// The name an existing file is moved to before an upload replaces it in conflict mode 1.
std::string BackupName(const std::string& targetName, const std::string& stamp, int attempt);

} // namespace tarnvale
