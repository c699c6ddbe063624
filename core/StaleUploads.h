#pragma once
// A server killed during an upload leaves its temporary file behind. At start-up, temporary files of
// this server's own naming below the root are removed; nothing else is touched.

#include <cstddef>

#include "common/base/RootDirectory.h"

namespace tarnvale {

struct TStaleUploadSweep {
    std::size_t Removed = 0;
    // False when the walk stopped at its bounds before it had seen the whole tree.
    bool Complete = true;
};

// Walks the tree below the root without following links, at most MaxStaleSweepDepth directories deep
// and MaxStaleSweepEntries entries in all. A file is removed only when its name has the form of a
// temporary upload, it is a regular file, and no running upload holds its lock.
TStaleUploadSweep RemoveStaleUploads(const TRootDirectory& root);

inline constexpr std::size_t MaxStaleSweepDepth = 32;
inline constexpr std::size_t MaxStaleSweepEntries = 200000;

} // namespace tarnvale
