/*
 * Writes an upload into a uniquely named temporary file beside its target, then renames it onto
 * the target under one of three conflict rules once every byte is written. Open creates the
 * temporary file. Write gathers bytes into 256 KiB chunks, which Flush writes out. Commit flushes,
 * closes and renames, and Discard removes whatever a failed or abandoned upload left behind. A
 * successful Commit clears the temporary path, so a later Discard leaves the committed file alone.
 */
#include "core/UploadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/DateTime.h"
#include "common/FileSystem.h"
#include "common/Format.h"

namespace tarnvale {

namespace {

// Yields sixteen hex digits from a generator kept per thread, so each thread draws from its own
// state.
std::string RandomTag() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  static_cast<std::uint64_t>(MonotonicMs())};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// rename() that refuses to replace an existing file. Falls back to link + unlink where the file
// system does not support the flag.
int RenameNoReplace(const std::string& from, const std::string& to) {
    // Returns 0 or an errno value, never -1. In the fallback, link fails with EEXIST on an
    // existing target, which keeps the no-replace rule; the source is unlinked only after the link
    // succeeds.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

// For a stamp S, attempt 0 gives "target.S" and attempt 2 gives "target.S-2".
std::string BackupName(const std::string& targetPath, const std::string& stamp, int attempt) {
    std::string name = targetPath + "." + stamp;
    if (attempt > 0)
        name += "-" + std::to_string(attempt);
    return name;
}

bool TUploadFile::Open(const std::string& targetPath, std::uint32_t uniqueId, std::string& error) {
    Discard();
    targetPath_ = targetPath;
    const std::string directory = DirectoryPart(targetPath);
    if (!directory.empty())
        CreateDirectories(directory);
    // O_EXCL makes a name already taken fail with EEXIST, which draws a new tag. Any other error
    // ends the tries, and errno then carries its reason into the message.
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporaryPath_ = directory + ".upload:" + std::to_string(uniqueId) + ":" + RandomTag();
        const int fd = ::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_.Reset(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = Format("Unable to create file \"%s\": %s", targetPath, SystemErrorText(errno));
    temporaryPath_.clear();
    return false;
}

namespace {

constexpr std::size_t WriteChunkBytes = 256 * 1024;

} // namespace

bool TUploadFile::Write(std::string_view data, std::string& error) {
    if (!fd_) {
        error = "Stream write error";
        return false;
    }
    if (pending_.capacity() < WriteChunkBytes)
        pending_.reserve(WriteChunkBytes);
    pending_.append(data);
    // Bytes stay buffered until at least 256 KiB are gathered: 200 KiB pending plus a 100 KiB
    // block makes 300 KiB, all written by one Flush.
    return pending_.size() < WriteChunkBytes || Flush(error);
}

bool TUploadFile::Flush(std::string& error) {
    std::string_view data = pending_;
    while (!data.empty()) {
        const ssize_t written = ::write(fd_.Get(), data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin. On failure, pending_
        // keeps its bytes.
        if (written <= 0) {
            error =
                written < 0 && errno == ENOSPC ? "Disc full or allocation exceeded" : "Stream write error";
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    pending_.clear();
    return true;
}

bool TUploadFile::MoveExistingAside(std::string& backup, std::string& error) {
    backup.clear();
    if (!ExistsAndIsNotDirectory(targetPath_))
        return true;
    // Two uploads within one second would produce the same stamp: never overwrite an older backup.
    const std::string stamp = FormatFileStamp(NowLocal());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = BackupName(targetPath_, stamp, attempt);
        const int result = RenameNoReplace(targetPath_, name);
        if (result == 0)
            backup = name;
        // ENOENT means the target vanished after the existence check, so nothing is left to keep
        // and no backup is named.
        if (result == 0 || result == ENOENT)
            return true;
        if (result != EEXIST) {
            error = Format("Unable to create file \"%s\": %s", targetPath_, SystemErrorText(result));
            return false;
        }
    }
    error = Format("Unable to create file \"%s\": %s", targetPath_, SystemErrorText(EEXIST));
    return false;
}

TUploadFile::TCommit TUploadFile::Commit(std::uint8_t conflictMode, std::string& error) {
    if (!fd_) {
        error = "Stream write error";
        return TCommit::Failed;
    }
    if (!Flush(error)) {
        Discard();
        return TCommit::WriteFailed;
    }
    // Release hands over the descriptor, so fd_ no longer owns it and Discard will not close it a
    // second time.
    if (::close(fd_.Release()) != 0) {
        // Delayed write errors (quota, network file systems) surface at close.
        error = "Stream write error";
        Discard();
        return TCommit::WriteFailed;
    }
    std::string backup;
    if (conflictMode == 1 && !MoveExistingAside(backup, error)) {
        Discard();
        return TCommit::Failed;
    }
    int result = 0;
    // Mode 2 refuses an existing target and reports TargetExists. Mode 1 has already moved the old
    // file aside, and any other mode lets rename replace it.
    if (conflictMode == 2)
        result = RenameNoReplace(temporaryPath_, targetPath_);
    else if (::rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0)
        result = errno;
    if (result == EEXIST) {
        Discard();
        return TCommit::TargetExists;
    }
    if (result != 0) {
        error = Format("Unable to create file \"%s\": %s", targetPath_, SystemErrorText(result));
        // The old file goes back where it was rather than staying under its backup name.
        if (!backup.empty())
            ::rename(backup.c_str(), targetPath_.c_str());
        Discard();
        return TCommit::Failed;
    }
    // Clearing the path means Discard no longer treats the committed file as temporary and will
    // not unlink it.
    temporaryPath_.clear();
    return TCommit::Committed;
}

void TUploadFile::Discard() {
    fd_.Reset();
    pending_.clear();
    if (!temporaryPath_.empty()) {
        ::unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}

} // namespace tarnvale
