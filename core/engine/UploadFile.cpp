#include "core/engine/UploadFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>

#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"

namespace tarnvale {

namespace {

constexpr std::string_view TemporaryPrefix = ".tarnvale$";
constexpr char TemporarySeparator = '$';
// The form of earlier versions; ":" made it unusable on FAT and SMB roots.
constexpr std::string_view FormerTemporaryPrefix = ".upload:";
constexpr char FormerTemporarySeparator = ':';
constexpr std::size_t TagDigits = 16;
constexpr std::size_t MaxIdDigits = 10;
constexpr std::size_t WriteChunkBytes = 256 * 1024;
constexpr int MaxBackupAttempts = 100;

std::uint64_t RandomTag() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  static_cast<std::uint64_t>(MonotonicMs())};
    return generator();
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLowerHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f');
}

// prefix, 1 to 10 digits, separator, exactly 16 lower-case hexadecimal digits.
bool MatchesTemporaryForm(std::string_view name, std::string_view prefix, char separator) {
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && IsDigit(name[digits]))
        ++digits;
    if (digits == 0 || digits > MaxIdDigits || digits >= name.size() || name[digits] != separator)
        return false;
    const std::string_view tag = name.substr(digits + 1);
    if (tag.size() != TagDigits)
        return false;
    for (const char c : tag)
        if (!IsLowerHexDigit(c))
            return false;
    return true;
}

// Commits to one name are carried out one at a time: keeping the old file aside and putting the new
// one in its place are two steps, and a commit between them would replace a version that no backup
// holds yet. Striped by directory and name, so unrelated commits rarely wait for each other.
std::mutex& CommitLock(const struct stat& directory, std::string_view name) {
    static std::array<std::mutex, 64> locks;
    const std::size_t hash = std::hash<std::string_view>{}(name) ^
                             (static_cast<std::size_t>(directory.st_ino) * 0x9E3779B97F4A7C15ull) ^
                             static_cast<std::size_t>(directory.st_dev);
    return locks[hash % locks.size()];
}

// The same for several servers over one shared root: a write lock on one byte of a lock file in the
// target's directory, the byte chosen by the name, so every server computes the same one. An open
// file description lock rather than flock: the kernel hands byte-range locks to NFS (its lock
// manager, or NFSv4 itself), SMB and cluster file systems, and emulates flock on NFS with them anyway;
// a lock on the directory itself cannot be exclusive, since a directory is never open for writing.
// Each commit opens the file anew, so two commits in one process exclude each other as well.
constexpr std::uint64_t LockStripes = std::uint64_t{1} << 30;

std::uint64_t NameStripe(std::string_view name) {
    // FNV-1a: the same on every host and in every build, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return hash % LockStripes;
}

enum class TLockWait { Held, Unavailable, TimedOut };

// Waits at most waitUs. Unavailable: the directory takes no lock file or its file system no locks;
// the commit then goes on under the process's own lock alone, as a single server needs no more.
TLockWait LockNameAcrossProcesses(int dirFd, std::string_view name, std::uint64_t waitUs, UniqueFd& held) {
    UniqueFd file(::openat(dirFd, std::string(CommitLockFileName).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return TLockWait::Unavailable;
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(NameStripe(name));
    region.l_len = 1;
    // Polled rather than waited for in the kernel: a wait there could not be bounded. This runs on a
    // file worker, and commits of one name are rare enough that a few milliseconds do not matter.
    const std::uint64_t deadlineUs = MonotonicUs() + waitUs;
    std::uint64_t pauseUs = 500;
    while (::fcntl(file.Get(), F_OFD_SETLK, &region) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return TLockWait::Unavailable;
        const std::uint64_t nowUs = MonotonicUs();
        if (nowUs >= deadlineUs)
            return TLockWait::TimedOut;
        ::usleep(static_cast<useconds_t>(std::min(pauseUs, deadlineUs - nowUs)));
        pauseUs = std::min<std::uint64_t>(pauseUs * 2, 20000);
    }
    held = std::move(file); // closing it releases the lock
    return TLockWait::Held;
}

enum class TTarget { Absent, Replaceable, NotReplaceable, Unknown };

// What stands at the target's name. Only a regular file that this process may write is replaced: a
// FIFO, a device, a socket, a directory or a link keeps its name, and so does a file the server's
// user could not have opened for writing (the directory's permission alone would let it rename).
TTarget InspectTarget(int directoryFd, const std::string& name, struct stat& info, int& errorNumber) {
    if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        errorNumber = errno;
        return errorNumber == ENOENT ? TTarget::Absent : TTarget::Unknown;
    }
    if (!S_ISREG(info.st_mode))
        return TTarget::NotReplaceable;
    // Asked without opening it: an open for writing would report a write to whoever watches the file.
    if (::faccessat(directoryFd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        errorNumber = errno;
        return errorNumber == ENOENT ? TTarget::Absent : TTarget::NotReplaceable;
    }
    return TTarget::Replaceable;
}

// rename that never replaces an existing file: 0 or the error number (EEXIST when there is one).
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link cannot replace anything either.
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0)
        return errno;
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
}

std::string JoinRelative(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

} // namespace

std::string TemporaryUploadName(std::uint32_t uniqueId, std::uint64_t tag) {
    char text[TagDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(tag));
    return std::string(TemporaryPrefix) + std::to_string(uniqueId) + TemporarySeparator + text;
}

bool IsTemporaryUploadName(std::string_view name) {
    return MatchesTemporaryForm(name, TemporaryPrefix, TemporarySeparator) ||
           MatchesTemporaryForm(name, FormerTemporaryPrefix, FormerTemporarySeparator);
}

std::string BackupName(const std::string& targetName, const std::string& stamp, int attempt) {
    std::string name = targetName + "." + stamp;
    // Appended in two steps: GCC 12 takes "-" + std::string&& for an overlapping copy in
    // optimised builds (-Wrestrict, a known false positive).
    if (attempt > 0)
        name.append("-").append(std::to_string(attempt));
    return name;
}

void TUploadFile::CreateFailure(int errorNumber, std::string& error) const {
    // The name as the client knows it: the full path stays out of what is sent back.
    error = Format("Unable to create file \"%s\": %s", JoinRelative(targetDirectory_, targetName_),
                   SystemErrorText(errorNumber));
}

TUploadFile::TOpen TUploadFile::Open(std::shared_ptr<const TRootDirectory> root, std::string_view relative,
                                     std::uint32_t uniqueId, std::uint8_t conflictMode, std::string& error) {
    Discard();
    root_ = std::move(root);
    const std::size_t slash = relative.rfind('/');
    targetDirectory_ =
        slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
    targetName_ = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (!root_ || !root_->IsOpen() || targetName_.empty()) {
        CreateFailure(ENOENT, error);
        return TOpen::Failed;
    }

    // The deepest directory of the target's path that exists holds the temporary file; the rest of
    // the path is created at the commit.
    std::string temporaryDirectory = targetDirectory_;
    UniqueFd directory = root_->OpenFile(temporaryDirectory, O_PATH | O_DIRECTORY);
    if (directory) {
        struct stat existing {};
        int errorNumber = 0;
        const TTarget target = InspectTarget(directory.Get(), targetName_, existing, errorNumber);
        if (target == TTarget::Unknown) {
            CreateFailure(errorNumber, error);
            return TOpen::Failed;
        }
        if (conflictMode == 2 && target != TTarget::Absent && !S_ISDIR(existing.st_mode))
            return TOpen::TargetExists;
        if (target == TTarget::NotReplaceable) {
            error = "Access violation";
            return TOpen::Refused;
        }
    }
    while (!directory && errno == ENOENT && !temporaryDirectory.empty()) {
        const std::size_t parent = temporaryDirectory.rfind('/');
        temporaryDirectory.resize(parent == std::string::npos ? 0 : parent);
        directory = root_->OpenFile(temporaryDirectory, O_PATH | O_DIRECTORY);
    }
    if (!directory) {
        if (errno == EXDEV) {
            // The path leads out of the root through a link.
            error = "Access violation";
            return TOpen::Refused;
        }
        CreateFailure(errno, error);
        return TOpen::Failed;
    }

    int errorNumber = EEXIST;
    for (int attempt = 0; attempt < 8 && errorNumber == EEXIST; ++attempt) {
        std::string name = TemporaryUploadName(uniqueId, RandomTag());
        const int fd = ::openat(directory.Get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            errorNumber = errno;
            continue;
        }
        fd_.Reset(fd);
        // Held while the upload runs, so that the start-up clean-up of another server on the same root
        // leaves this file alone.
        ::flock(fd, LOCK_EX | LOCK_NB);
        temporaryDir_ = std::move(directory);
        temporaryRelative_ = JoinRelative(temporaryDirectory, name);
        temporaryName_ = std::move(name);
        return TOpen::Opened;
    }
    CreateFailure(errorNumber, error);
    return TOpen::Failed;
}

bool TUploadFile::Write(std::string_view data, std::string& error) {
    if (!fd_) {
        error = "Stream write error";
        return false;
    }
    // A piece as large as a chunk (the transfer gathers its blocks into such pieces) is written
    // as it comes: gathering it again would only copy it.
    if (pending_.empty() && data.size() >= WriteChunkBytes)
        return WriteNow(data, error);
    if (pending_.capacity() < WriteChunkBytes)
        pending_.reserve(WriteChunkBytes);
    pending_.append(data);
    return pending_.size() < WriteChunkBytes || Flush(error);
}

bool TUploadFile::Flush(std::string& error) {
    if (!WriteNow(pending_, error))
        return false;
    pending_.clear();
    return true;
}

bool TUploadFile::WriteNow(std::string_view data, std::string& error) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd_.Get(), data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error =
                written < 0 && errno == ENOSPC ? "Disc full or allocation exceeded" : "Stream write error";
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void TUploadFile::TakeOverAttributes(const struct stat& replaced) {
    // Owner and group first: a change of owner clears the set-user-ID and set-group-ID bits. A
    // process that may not give the file away may still be allowed to set its group.
    if (::fchown(fd_.Get(), replaced.st_uid, replaced.st_gid) != 0 &&
        ::fchown(fd_.Get(), static_cast<uid_t>(-1), replaced.st_gid) != 0) {
        // Neither is allowed: the new file keeps this process's owner and group.
    }
    // Read, write and execute bits only: uploaded content must never inherit set-user-ID or
    // set-group-ID from the file it replaces.
    if (::fchmod(fd_.Get(), replaced.st_mode & 0777) != 0) {
        // Not the owner after all: the new file keeps the mode it was created with.
    }
}

TUploadFile::TCommit TUploadFile::Commit(std::uint8_t conflictMode, std::string& error,
                                         std::uint64_t lockWaitUs) {
    if (!fd_) {
        error = "Stream write error";
        return TCommit::Failed;
    }
    if (!Flush(error)) {
        Discard();
        return TCommit::WriteFailed;
    }
    const UniqueFd directory = MakeDirectoriesBeneath(root_->Fd(), targetDirectory_);
    struct stat directoryInfo {};
    if (!directory || ::fstat(directory.Get(), &directoryInfo) != 0) {
        const int errorNumber = errno;
        Discard();
        if (errorNumber == EXDEV) {
            error = "Access violation";
            return TCommit::Refused;
        }
        CreateFailure(errorNumber, error);
        return TCommit::Failed;
    }
    const int dirFd = directory.Get();
    const std::lock_guard guard(CommitLock(directoryInfo, targetName_));
    // Only the keeping of the old file aside is two steps; the other modes commit with one rename.
    UniqueFd sharedLock;
    if (conflictMode == 1 &&
        LockNameAcrossProcesses(dirFd, targetName_, lockWaitUs, sharedLock) == TLockWait::TimedOut) {
        CreateFailure(ETIMEDOUT, error);
        Discard();
        return TCommit::Failed;
    }

    // Judged again now: the target may have changed while the data arrived.
    struct stat existing {};
    int errorNumber = 0;
    const TTarget target = InspectTarget(dirFd, targetName_, existing, errorNumber);
    if (target == TTarget::Unknown) {
        CreateFailure(errorNumber, error);
        Discard();
        return TCommit::Failed;
    }
    if (conflictMode == 2 && target != TTarget::Absent && !S_ISDIR(existing.st_mode)) {
        Discard();
        return TCommit::TargetExists;
    }
    if (target == TTarget::NotReplaceable) {
        error = "Access violation";
        Discard();
        return TCommit::Refused;
    }
    if (target == TTarget::Replaceable)
        TakeOverAttributes(existing);
    if (::close(fd_.Release()) != 0) {
        // Delayed write errors (quota, network file systems) surface at close.
        error = "Stream write error";
        Discard();
        return TCommit::WriteFailed;
    }

    // The old file gets a second name first and loses its first one only when the new file takes it:
    // at no moment is the target missing, and each version keeps a name.
    std::string backup;
    bool backupIsLink = false;
    if (conflictMode == 1 && target == TTarget::Replaceable) {
        const std::string stamp = FormatFileStamp(NowLocal());
        // Two uploads within one second would produce the same stamp: never overwrite an older backup.
        for (int attempt = 0; attempt < MaxBackupAttempts && backup.empty(); ++attempt) {
            const std::string name = BackupName(targetName_, stamp, attempt);
            if (::linkat(dirFd, targetName_.c_str(), dirFd, name.c_str(), 0) == 0) {
                backup = name;
                backupIsLink = true;
                break;
            }
            int result = errno;
            // File systems without hard links (FAT, some network shares) move it aside instead.
            if (result != EEXIST && result != ENOENT)
                result = RenameNoReplace(dirFd, targetName_, dirFd, name);
            if (result == 0)
                backup = name;
            else if (result == ENOENT)
                break; // gone meanwhile: nothing to keep
            else if (result != EEXIST) {
                CreateFailure(result, error);
                Discard();
                return TCommit::Failed;
            }
        }
    }

    int result = 0;
    if (conflictMode == 2)
        result = RenameNoReplace(temporaryDir_.Get(), temporaryName_, dirFd, targetName_);
    else if (::renameat(temporaryDir_.Get(), temporaryName_.c_str(), dirFd, targetName_.c_str()) != 0)
        result = errno;
    if (result == EEXIST) {
        Discard();
        return TCommit::TargetExists;
    }
    if (result != 0) {
        CreateFailure(result, error);
        // The old file keeps only its own name again.
        if (backupIsLink)
            ::unlinkat(dirFd, backup.c_str(), 0);
        else if (!backup.empty())
            ::renameat(dirFd, backup.c_str(), dirFd, targetName_.c_str());
        Discard();
        return TCommit::Failed;
    }
    temporaryName_.clear();
    temporaryRelative_.clear();
    temporaryDir_.Reset();
    if (!backup.empty())
        keptAs_ = targetDirectory_.empty() ? backup : targetDirectory_ + "/" + backup;
    return TCommit::Committed;
}

void TUploadFile::Discard() {
    fd_.Reset();
    pending_.clear();
    if (!temporaryName_.empty() && temporaryDir_)
        ::unlinkat(temporaryDir_.Get(), temporaryName_.c_str(), 0);
    temporaryName_.clear();
    temporaryRelative_.clear();
    temporaryDir_.Reset();
}

} // namespace tarnvale
