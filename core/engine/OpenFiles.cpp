#include "core/engine/OpenFiles.h"

#include "common/base/RootDirectory.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace tarnvale {

namespace {

std::int64_t Nanoseconds(const timespec& time) {
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

// Opens with open(flags) and describes what it opened in info: invalid, with error set, when either
// fails, or when it is not a regular file (error notRegular then, info telling what is there).
template <typename Open>
UniqueFd OpenRegular(Open open, int flags, struct stat& info, int& error, int notRegular) {
    UniqueFd fd = open(flags);
    if (!fd || ::fstat(fd.Get(), &info) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error = notRegular;
        return {};
    }
    return fd;
}

} // namespace

struct TOpenFile::TRegistry {
    std::mutex Lock;
    // Weak: an entry keeps no file open. The file's own release removes it.
    std::map<TFileVersion, std::weak_ptr<TOpenFile>> Files; // guarded by Lock
};

TFileVersion TFileVersion::Of(const struct stat& info) {
    return {info.st_dev, info.st_ino, Nanoseconds(info.st_ctim), Nanoseconds(info.st_mtim), info.st_size};
}

TOpenFile::TOpenFile(TPassKey, UniqueFd fd, const TFileVersion& version, std::shared_ptr<TRegistry> registry)
    : fd_(std::move(fd)), version_(version), registry_(std::move(registry)) {}

TOpenFile::~TOpenFile() {
    // The entry may list a newer open of the same version by now, made after this one had expired
    // and before this release: that one stays. The descriptor closes after the lock is let go.
    const std::lock_guard lock(registry_->Lock);
    const auto entry = registry_->Files.find(version_);
    if (entry != registry_->Files.end() && entry->second.expired())
        registry_->Files.erase(entry);
}

TOpenFiles::TOpenFiles() : registry_(std::make_shared<TOpenFile::TRegistry>()) {}

std::shared_ptr<const TOpenFile> TOpenFiles::Share(UniqueFd fd, const struct stat& info, bool& fresh) {
    const TFileVersion version = TFileVersion::Of(info);
    std::shared_ptr<TOpenFile> file;
    {
        const std::lock_guard lock(registry_->Lock);
        std::weak_ptr<TOpenFile>& entry = registry_->Files[version];
        file = entry.lock();
        fresh = !file;
        if (fresh) {
            file = std::make_shared<TOpenFile>(TOpenFile::TPassKey{}, std::move(fd), version, registry_);
            entry = file;
        }
    }
    // A descriptor not kept closes here, outside the lock.
    return file;
}

std::shared_ptr<const TOpenFile> TOpenFiles::Find(const TFileVersion& version) const {
    const std::lock_guard lock(registry_->Lock);
    const auto entry = registry_->Files.find(version);
    return entry == registry_->Files.end() ? nullptr : entry->second.lock();
}

std::shared_ptr<const TOpenFile> TOpenFiles::Open(const TRootDirectory& root, const std::string& relative,
                                                  struct stat& info, int& error) {
    error = 0;
    // O_NONBLOCK keeps a FIFO planted below the root from blocking the open forever. Only regular
    // files are served: a directory or a device has no size to announce.
    const auto open = [&](int flags) { return root.OpenFile(relative, flags); };
    UniqueFd fd = OpenRegular(open, O_RDONLY | O_NONBLOCK | O_NOCTTY, info, error, ENOENT);
    if (!fd)
        return nullptr;
    bool fresh = false;
    std::shared_ptr<const TOpenFile> file = Share(std::move(fd), info, fresh);
    if (fresh)
        ReadAhead(*file);
    return file;
}

std::shared_ptr<const TOpenFile> TOpenFiles::OpenWithoutWaiting(const TRootDirectory& root,
                                                                const std::string& relative, struct stat& info,
                                                                int& error, bool& fresh) {
    error = 0;
    fresh = false;
    // Looked at before it is opened: opening a device node may wait (a disk reads its partition
    // table), and a FIFO or a device is the worker's to refuse.
    const auto open = [&](int flags) { return root.OpenFileWithoutWaiting(relative, flags); };
    if (!OpenRegular(open, O_PATH, info, error, EAGAIN))
        return nullptr;
    // A version open already is shared without opening it again: a change of its permissions
    // changes its change time, and so makes it another version, which is opened (and checked).
    if (std::shared_ptr<const TOpenFile> shared = Find(TFileVersion::Of(info)))
        return shared;
    // Replaced between the two opens by something not regular: the worker sees to it.
    UniqueFd fd = OpenRegular(open, O_RDONLY | O_NONBLOCK | O_NOCTTY, info, error, EAGAIN);
    if (!fd)
        return nullptr;
    return Share(std::move(fd), info, fresh);
}

void TOpenFiles::ReadAhead(const TOpenFile& file) {
    // The kernel reads the whole file ahead now, so that the transfers' own reads mostly find it in
    // the page cache; once per version is enough. Mapping the file's blocks may read the disk.
    ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_WILLNEED);
}

std::size_t TOpenFiles::Count() const {
    const std::lock_guard lock(registry_->Lock);
    std::size_t count = 0;
    for (const auto& [version, file] : registry_->Files)
        count += file.expired() ? 0 : 1;
    return count;
}

TOpenFiles& TOpenFiles::OfProcess() {
    static TOpenFiles files;
    return files;
}

} // namespace tarnvale
