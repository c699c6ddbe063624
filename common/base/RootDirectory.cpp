#include "common/base/RootDirectory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "common/base/FileSystem.h"
#include "common/base/PathUtils.h"

namespace tarnvale {

namespace {

// As many links as the kernel follows in one lookup before it reports ELOOP.
constexpr int MaxLinksFollowed = 40;
constexpr int Openat2Attempts = 8;

std::atomic<bool> forceComponentWalk{false};
std::atomic<bool> kernelHasOpenat2{true};

UniqueFd Fail(int error) {
    errno = error;
    return {};
}

std::vector<std::string> SplitComponents(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

#ifdef SYS_openat2
// The kernel's own resolution: it follows links and ".." only while they stay beneath rootFd and
// refuses "magic" links of /proc. EAGAIN means a rename raced with a ".." and is worth another try.
UniqueFd Openat2Beneath(int rootFd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < Openat2Attempts; ++attempt) {
        const long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        if (errno != EINTR && errno != EAGAIN)
            break;
    }
    return {};
}

// Resolved from the dentry cache alone (RESOLVE_CACHED): EAGAIN when that is not enough, so the
// caller asks a worker instead of waiting here.
UniqueFd Openat2Cached(int dirFd, const char* path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve | RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0)
        return UniqueFd(static_cast<int>(fd));
    // An older kernel knows no RESOLVE_CACHED (EINVAL); neither can be told without waiting.
    if (errno == EINVAL || errno == ENOSYS)
        errno = EAGAIN;
    return {};
}
#endif

// File systems whose open, stat and close of a file found in the dentry cache run in memory: never
// a network or FUSE mount, whose every open may ask a server or a process that does not answer.
bool OpensWithoutWaiting(int directoryFd) {
    struct statfs info {};
    if (::fstatfs(directoryFd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: // a container's root, layered over local ones
        return true;
    default:
        return false;
    }
}

bool IsSymbolicLink(int dirFd, const std::string& name) {
    struct stat info {};
    return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The walk used where openat2 is missing: every component is opened with O_NOFOLLOW from the
// directory before it, so a link is never followed by the kernel; a link met on the way is read and
// its text resolved by the same walk, with ".." leaving only directories this walk has entered.
class TComponentWalk {
public:
    TComponentWalk(int rootFd, std::string_view relative) : root_(rootFd) {
        Prepend(SplitComponents(relative));
    }

    UniqueFd Open(int flags, mode_t mode) {
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            pending_.pop_front();
            if (name == ".")
                continue;
            if (name == "..") {
                if (entered_.empty())
                    return Fail(EXDEV);
                entered_.pop_back();
                continue;
            }
            const int error = pending_.empty() ? OpenLast(name, flags, mode) : Enter(name);
            if (error == 0 && opened_)
                return std::move(opened_);
            if (error != 0)
                return Fail(error);
        }
        // The name ended at a directory (it was empty or ended with "." or ".."): open that.
        return UniqueFd(::openat(Current(), ".", flags | O_CLOEXEC, mode));
    }

private:
    int Current() const { return entered_.empty() ? root_ : entered_.back().Get(); }

    void Prepend(const std::vector<std::string>& parts) {
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
    }

    // 0 when the walk goes on, else the error that ends it.
    int Enter(const std::string& name) {
        const int fd = ::openat(Current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            entered_.emplace_back(fd);
            return 0;
        }
        const int error = errno;
        // A link to a directory is refused by O_NOFOLLOW with ENOTDIR (or ELOOP).
        if ((error != ENOTDIR && error != ELOOP) || !IsSymbolicLink(Current(), name))
            return error;
        return Follow(name);
    }

    int OpenLast(const std::string& name, int flags, mode_t mode) {
        const int fd = ::openat(Current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            UniqueFd opened(fd);
            struct stat info {};
            // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
            const bool isLink = (flags & O_PATH) != 0 && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode);
            if (!isLink || (flags & O_NOFOLLOW) != 0) {
                opened_ = std::move(opened);
                return 0;
            }
            return Follow(name);
        }
        const int error = errno;
        if ((flags & O_NOFOLLOW) != 0 || (error != ELOOP && error != ENOTDIR) ||
            !IsSymbolicLink(Current(), name))
            return error;
        return Follow(name);
    }

    int Follow(const std::string& name) {
        if (++linksFollowed_ > MaxLinksFollowed)
            return ELOOP;
        std::string target(4096, '\0');
        const ssize_t length = ::readlinkat(Current(), name.c_str(), target.data(), target.size());
        if (length < 0)
            return errno;
        if (static_cast<std::size_t>(length) >= target.size())
            return ENAMETOOLONG;
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            return ENOENT;
        // An absolute link leaves the root whatever it names.
        if (target.front() == '/')
            return EXDEV;
        Prepend(SplitComponents(target));
        return 0;
    }

    const int root_;
    std::deque<std::string> pending_;
    std::vector<UniqueFd> entered_; // directories below the root, outermost first
    UniqueFd opened_;
    int linksFollowed_ = 0;
};

} // namespace

void ForceBeneathComponentWalk(bool force) {
    forceComponentWalk.store(force, std::memory_order_relaxed);
}

UniqueFd OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode) {
    if (relative.starts_with('/'))
        return Fail(EXDEV);
#ifdef SYS_openat2
    if (!forceComponentWalk.load(std::memory_order_relaxed) &&
        kernelHasOpenat2.load(std::memory_order_relaxed)) {
        // Terminated in a buffer on the stack: a request's lookup and its open each pass here.
        char buffer[PATH_MAX];
        std::string longPath;
        const char* path = ".";
        if (relative.size() < sizeof buffer && !relative.empty()) {
            std::memcpy(buffer, relative.data(), relative.size());
            buffer[relative.size()] = '\0';
            path = buffer;
        } else if (!relative.empty()) {
            longPath.assign(relative); // the kernel gives such a path its own answer
            path = longPath.c_str();
        }
        UniqueFd fd = Openat2Beneath(rootFd, path, flags, mode);
        if (fd || errno != ENOSYS)
            return fd;
        kernelHasOpenat2.store(false, std::memory_order_relaxed);
    }
#endif
    UniqueFd fd;
    int error = 0;
    {
        TComponentWalk walk(rootFd, relative);
        fd = walk.Open(flags, mode);
        error = errno;
    }
    // The walk's descriptors are closed by now; the caller sees the walk's own error.
    errno = error;
    return fd;
}

UniqueFd MakeDirectoriesBeneath(int rootFd, std::string_view relative) {
    UniqueFd parent = OpenBeneath(rootFd, "", O_PATH | O_DIRECTORY);
    std::string prefix;
    for (const std::string& part : SplitComponents(relative)) {
        prefix += prefix.empty() ? part : "/" + part;
        UniqueFd directory = OpenBeneath(rootFd, prefix, O_PATH | O_DIRECTORY);
        if (!directory && errno == ENOENT) {
            // Created in the parent as resolved beneath the root, never by a path that a link could
            // redirect.
            if (::mkdirat(parent.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return {};
            directory = OpenBeneath(rootFd, prefix, O_PATH | O_DIRECTORY);
        }
        if (!directory)
            return {};
        parent = std::move(directory);
    }
    return parent;
}

bool TRootDirectory::Open(const std::string& path, std::string& error) {
    fd_.Reset();
    path_ = path;
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0) {
        error = SystemErrorText(errno);
        return false;
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    opensWithoutWaiting_ = OpensWithoutWaiting(fd.Get());
    fd_ = std::move(fd);
    return true;
}

bool TRootDirectory::IsInPlace() const {
    // The descriptor keeps the old directory's inode alive, so a directory created anew under the
    // same name cannot carry the same number.
    struct stat info {};
    return fd_.Valid() && ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ &&
           info.st_ino == inode_;
}

TRootDirectory::TPlace TRootDirectory::PlaceWithoutWaiting() const {
#ifdef SYS_openat2
    // The configured path may pass through other mounts (a root on a partition or a volume of its
    // own): only the dentry cache answers, and only the attributes cached are read (a mount laid
    // over the root since).
    if (!fd_.Valid() || !opensWithoutWaiting_)
        return TPlace::Unknown;
    const UniqueFd fd = Openat2Cached(AT_FDCWD, path_.c_str(), O_PATH, 0);
    struct statx info {};
    if (!fd || ::statx(fd.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &info) != 0)
        return TPlace::Unknown;
    const bool same =
        makedev(info.stx_dev_major, info.stx_dev_minor) == device_ && info.stx_ino == inode_;
    return same ? TPlace::InPlace : TPlace::Unknown;
#else
    return TPlace::Unknown;
#endif
}

UniqueFd TRootDirectory::OpenFileWithoutWaiting(std::string_view relative, int flags) const {
#ifdef SYS_openat2
    if (!opensWithoutWaiting_ || forceComponentWalk.load(std::memory_order_relaxed) ||
        !kernelHasOpenat2.load(std::memory_order_relaxed) || relative.starts_with('/'))
        return Fail(EAGAIN);
    char buffer[PATH_MAX];
    if (relative.empty() || relative.size() >= sizeof buffer)
        return Fail(EAGAIN);
    std::memcpy(buffer, relative.data(), relative.size());
    buffer[relative.size()] = '\0';
    // Below the root, a mount (FUSE, NFS) is where an open may wait.
    return Openat2Cached(fd_.Get(), buffer, flags, RESOLVE_BENEATH | RESOLVE_NO_XDEV);
#else
    (void)relative;
    (void)flags;
    return Fail(EAGAIN);
#endif
}

std::string TRootDirectory::RelativeName(std::string_view resolvedPath) const {
    // The prefix is the root joined with an empty name (CombinePath), compared in place.
    const std::string_view root = path_;
    const bool joinedWithSlash = root.empty() || (root.back() != '/' && root.back() != '\\');
    const std::size_t prefixSize = root.size() + (joinedWithSlash ? 1 : 0);
    if (!resolvedPath.starts_with(root) || resolvedPath.size() < prefixSize ||
        (joinedWithSlash && resolvedPath[root.size()] != '/'))
        return {};
    return std::string(resolvedPath.substr(prefixSize));
}

bool TRootDirectory::Stat(std::string_view relative, struct stat& info) const {
    const UniqueFd fd = OpenFile(relative, O_PATH);
    return fd && ::fstat(fd.Get(), &info) == 0;
}

} // namespace tarnvale
