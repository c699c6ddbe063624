#pragma once
// The served root directory, held open from start-up, and the resolution of names beneath it.
//
// The path validator judges a requested name by its text; the file system can still lead elsewhere
// through a symbolic link (a link to /etc placed in the root, a directory swapped for a link while a
// request is under way). Every file the server reads, creates or replaces is therefore reached from
// the descriptor of the root, and a link is followed only while it stays beneath it: an absolute
// link, or one whose ".." climbs above the root, fails with EXDEV. Links that stay inside the root
// keep working. Holding the root open also means nothing is ever created under a path that names
// another directory by then (a removed root, an unmounted mount point).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/UniqueFd.h"

namespace tarnvale {

// Opens `relative` (components separated by "/", empty for the directory itself) beneath the
// directory rootFd. O_CLOEXEC is always added. On failure the descriptor is invalid and errno says
// why. Uses openat2 with RESOLVE_BENEATH where the kernel has it, otherwise walks the components one
// by one with O_NOFOLLOW and resolves each link itself under the same rule.
UniqueFd OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode = 0);
// Creates every missing directory of `relative` beneath rootFd, each with mkdirat in its resolved
// parent, and returns the deepest one opened with O_PATH. On failure errno says why.
UniqueFd MakeDirectoriesBeneath(int rootFd, std::string_view relative);
// Resolves every request by the component walk even where openat2 exists, so that tests can run the
// fallback on any kernel.
void ForceBeneathComponentWalk(bool force);

class TRootDirectory {
public:
    TRootDirectory() = default;
    TRootDirectory(const TRootDirectory&) = delete;
    TRootDirectory& operator=(const TRootDirectory&) = delete;

    // Opens the directory at path (links in the path itself are followed). False with the system's
    // reason when it is not a directory that can be opened.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return fd_.Valid(); }
    const std::string& Path() const { return path_; }
    int Fd() const { return fd_.Get(); }

    // True while the configured path still leads to the directory held open: false once it has been
    // removed, renamed, replaced or unmounted.
    bool IsInPlace() const;
    enum class TPlace { InPlace, Unknown };
    // IsInPlace answered from what the kernel has cached, without waiting on any file system: Unknown
    // when that does not tell (then IsInPlace on a worker does).
    TPlace PlaceWithoutWaiting() const;
    // The name below the root that a resolved path (the root text joined with a relative name, as the
    // path validator builds it) stands for; empty when the path does not begin with the root.
    std::string RelativeName(std::string_view resolvedPath) const;

    UniqueFd OpenFile(std::string_view relative, int flags, mode_t mode = 0) const {
        return OpenBeneath(fd_.Get(), relative, flags, mode);
    }
    // OpenFile for a name the dentry cache resolves, beneath a root on a local file system, never
    // crossing into a mount below it: what an event loop may do. EAGAIN when only a lookup that may
    // wait would tell (the name not cached, a network or FUSE root). ENOENT and ENOTDIR are the file
    // system's own answer; any other error (EXDEV for a mount or a link on the way) is for OpenFile
    // to settle.
    UniqueFd OpenFileWithoutWaiting(std::string_view relative, int flags) const;
    // stat of what the name leads to beneath the root, links inside it followed.
    bool Stat(std::string_view relative, struct stat& info) const;

private:
    UniqueFd fd_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool opensWithoutWaiting_ = false;
};

} // namespace tarnvale
