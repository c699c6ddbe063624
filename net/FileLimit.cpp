/*
 * Reads and adjusts the process's RLIMIT_NOFILE through getrlimit and setrlimit, and sizes the
 * number of transfers against it at three descriptors each plus a reserve of sixteen.
 * OpenDescriptorCount supplies the inUse figure that both sizing functions take.
 */
#include "net/FileLimit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tarnvale {

std::uint64_t OpenFileSoftLimitFor(std::uint64_t hardLimit) {
    return std::min(hardLimit, WantedOpenFileLimit);
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // RLIM_INFINITY is the largest rlim_t, so it needs no special case.
    limit.rlim_cur = static_cast<rlim_t>(OpenFileSoftLimitFor(limit.rlim_max));
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void RaiseOpenFileLimitTo(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    // Example: soft 1024, hard 4096, wanted 10240 gives a soft limit of 4096.
    limit.rlim_cur = static_cast<rlim_t>(std::min<std::uint64_t>(wanted, limit.rlim_max));
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t OpenFilesForTransfers(std::uint64_t transfers, std::uint64_t inUse) {
    return inUse + ReservedDescriptors + transfers * DescriptorsPerTransfer;
}

std::int64_t TransfersWithinOpenFiles(std::uint64_t limit, std::uint64_t inUse) {
    // Example: limit 1024 with 10 open leaves 1024 - 10 - 16 = 998 spare, so 332 transfers;
    // OpenFilesForTransfers(332, 10) gives back 1022.
    const std::uint64_t spare = limit > inUse + ReservedDescriptors ? limit - inUse - ReservedDescriptors : 0;
    const std::uint64_t transfers = spare / DescriptorsPerTransfer;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A limit already used up by the reserve still gives one transfer.
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(transfers, 1, most));
}

std::uint64_t OpenFileSoftLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
}

std::uint64_t OpenDescriptorCount() {
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc/self/fd"), &::closedir);
    if (!directory)
        return 0;
    std::uint64_t count = 0;
    // Entries starting with a dot are "." and "..".
    while (const dirent* entry = ::readdir(directory.get()))
        if (entry->d_name[0] != '.')
            ++count;
    // The directory's own descriptor was counted as well.
    return count > 0 ? count - 1 : 0;
}

} // namespace tarnvale
