#pragma once
// Downloads of the same file share one descriptor of it: a boot image fetched by thousands of
// machines at once costs one descriptor, not one per transfer, so that the descriptors the process
// may hold go to the transfers' sockets.
//
// A file is the same only while it is the same version: the same device and inode, with the same
// change time, modification time and size. A file replaced by a rename (an upload's commit, or the
// operator's) has a new inode, and one written in place a new change time, so that new transfers
// open it again while the running ones read on from the descriptor they started with.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <string>

#include "common/base/UniqueFd.h"

namespace tarnvale {

class TRootDirectory;

// Which version of which file a descriptor reads.
struct TFileVersion {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::int64_t ChangedNs = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t Size = 0;

    static TFileVersion Of(const struct stat& info);
    auto operator<=>(const TFileVersion&) const = default;
};

class TOpenFiles;

// One open descriptor of one version of a file, read by position only (pread) so that any number
// of transfers share it. The last transfer to let it go closes it.
class TOpenFile {
    struct TRegistry;

public:
    // Made by TOpenFiles alone.
    class TPassKey {
        friend class TOpenFiles;
        TPassKey() = default;
    };
    TOpenFile(TPassKey, UniqueFd fd, const TFileVersion& version, std::shared_ptr<TRegistry> registry);

    int Fd() const { return fd_.Get(); }
    const TFileVersion& Version() const { return version_; }

    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    ~TOpenFile();

private:
    friend class TOpenFiles;

    const UniqueFd fd_;
    const TFileVersion version_;
    // Shared with every file it lists, so that a file let go of after its registry (a worker that
    // returns late, at exit) still finds it.
    const std::shared_ptr<TRegistry> registry_;
};

// The files open for reading, by version; safe from any thread (one small lock, held for a lookup).
class TOpenFiles {
public:
    TOpenFiles();

    // The shared descriptor of the version that info describes, with fd (just opened, and fstat'ed
    // into info) closed when that version is open already; otherwise fd becomes the shared one.
    // fresh tells which of the two happened.
    std::shared_ptr<const TOpenFile> Share(UniqueFd fd, const struct stat& info, bool& fresh);
    // Opens relative beneath root for reading, resolved as every transfer resolves it (a link out of
    // the root is no file), and shares it. Null for anything but a regular file: error then holds
    // the error number of the open, or ENOENT with info describing what is there instead. May
    // wait on the file system: never on an event loop.
    std::shared_ptr<const TOpenFile> Open(const TRootDirectory& root, const std::string& relative,
                                          struct stat& info, int& error);
    // Open for an event loop: only a regular file that the dentry cache resolves beneath a root on a
    // local file system (TRootDirectory::OpenFileWithoutWaiting), without reading ahead. Null with
    // error ENOENT or ENOTDIR when there is no such file, and EAGAIN (or another error number) when
    // Open on a worker has to tell. fresh as for Share: such a version is then for ReadAhead on a
    // worker.
    std::shared_ptr<const TOpenFile> OpenWithoutWaiting(const TRootDirectory& root, const std::string& relative,
                                                        struct stat& info, int& error, bool& fresh);
    // Asks the kernel to read the file's version into the page cache; may wait on the disk.
    static void ReadAhead(const TOpenFile& file);
    // The shared descriptor of a version open now; null when none is.
    std::shared_ptr<const TOpenFile> Find(const TFileVersion& version) const;
    // Versions open now.
    std::size_t Count() const;

    // The one every download of this process shares: a file is the same whichever root or loop
    // serves it.
    static TOpenFiles& OfProcess();

private:
    std::shared_ptr<TOpenFile::TRegistry> registry_;
};

} // namespace tarnvale
