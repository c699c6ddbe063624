#pragma once
// A FUSE file system that mirrors a directory and makes every read of a file whose name starts
// with "slow" take a given time (or hang), and every look-up of a name that starts with
// "slowlookup" and every open of one that starts with "slowopen" another: the slow network mount
// or failing disk of the field, made by the test.
// Mounted by a python3-fusepy process of the test's own; unmounted and ended on every path.

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace tarnvale::test {

class SlowFileSystem {
public:
    // Mirrors source at a fresh mount point; a read of a "slow..." file takes readDelaySeconds, a
    // look-up (stat) of a "slowlookup..." name or an open of a "slowopen..." one lookupDelaySeconds.
    // Mounted at mountPoint (an empty directory) when one is given.
    SlowFileSystem(const std::string& source, double readDelaySeconds, double lookupDelaySeconds = 0,
                   const std::string& mountPoint = "");
    ~SlowFileSystem();
    SlowFileSystem(const SlowFileSystem&) = delete;
    SlowFileSystem& operator=(const SlowFileSystem&) = delete;

    // Empty when mounted; otherwise why not (no /dev/fuse, no python3-fusepy, no permission).
    const std::string& Unavailable() const { return unavailable_; }
    const std::string& MountPoint() const { return mountPoint_; }

private:
    bool Mounted() const;

    TempDir dir_;
    std::string mountPoint_;
    pid_t pid_ = -1;
    std::string unavailable_;
};

} // namespace tarnvale::test
