/*
 * Removes temporary upload files left below the root by walking its tree depth-first, with a stack
 * of open directory listings rather than recursion. Only the listing on top of the stack is read,
 * one entry at a time. A subdirectory is opened relative to its parent's descriptor and pushed. A
 * regular file with a temporary-upload name is removed only if it can be locked and its name still
 * leads to the opened file. Hitting the entry or depth bound marks the sweep incomplete.
 */
#include "core/StaleUploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/base/UniqueFd.h"
#include "core/engine/UploadFile.h"

namespace tarnvale {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// O_NOFOLLOW: a link to a directory, inside the root or not, is not entered.
DirectoryHandle OpenListing(int parentFd, const char* name) {
    UniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return nullptr;
    DIR* directory = ::fdopendir(fd.Get());
    if (directory == nullptr)
        return nullptr;
    fd.Release(); // owned by the listing now
    return DirectoryHandle(directory);
}

// Some file systems leave d_type as DT_UNKNOWN, so the type is looked up without following links;
// links and special files come back as DT_UNKNOWN and are skipped by the caller.
unsigned char EntryType(int dirFd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type;
    struct stat info {};
    if (::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
}

bool RemoveIfOrphaned(int dirFd, const char* name) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return false;
    // A running upload (of another server on the same root) holds this lock.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // A rename or replacement between the open and the lock would otherwise let unlinking by name
    // remove a different file than the one locked.
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return false;
    return ::unlinkat(dirFd, name, 0) == 0;
}

} // namespace

TStaleUploadSweep RemoveStaleUploads(const TRootDirectory& root) {
    TStaleUploadSweep sweep;
    std::vector<DirectoryHandle> open;
    if (DirectoryHandle top = OpenListing(root.Fd(), "."))
        open.push_back(std::move(top));
    std::size_t seen = 0;
    while (!open.empty()) {
        DIR* directory = open.back().get();
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            // Dropping the handle closes the listing; the parent below it resumes at its next
            // entry.
            open.pop_back();
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Counts every entry except "." and "..", skipped ones too, so the 200001st stops the
        // walk.
        if (++seen > MaxStaleSweepEntries) {
            sweep.Complete = false;
            break;
        }
        const int dirFd = ::dirfd(directory);
        const unsigned char type = EntryType(dirFd, *entry);
        if (type == DT_DIR) {
            // The stack size is the depth: with 33 listings open (the root plus 32 below), a
            // further subdirectory is not entered.
            if (open.size() > MaxStaleSweepDepth) {
                sweep.Complete = false;
                continue;
            }
            if (DirectoryHandle child = OpenListing(dirFd, entry->d_name))
                open.push_back(std::move(child));
        } else if (type == DT_REG && IsTemporaryUploadName(entry->d_name) &&
                   RemoveIfOrphaned(dirFd, entry->d_name)) {
            ++sweep.Removed;
        }
    }
    return sweep;
}

} // namespace tarnvale
