#include "net/FileLimit.h"

#include <sys/resource.h>

#include <algorithm>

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

} // namespace tarnvale
