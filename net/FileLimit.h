#pragma once
// The process-wide open-files limit, adjusted once at start-up: every transfer holds a socket and a file,
// so a busy server needs more descriptors than the usual default soft limit of 1024.

#include <cstdint>

namespace tarnvale {

inline constexpr std::uint64_t WantedOpenFileLimit = 10240;

// The soft limit to use under the given hard limit: the smaller of the two.
std::uint64_t OpenFileSoftLimitFor(std::uint64_t hardLimit);

// Sets the soft RLIMIT_NOFILE to OpenFileSoftLimitFor(hard), leaving the hard limit alone. A soft
// limit above the wanted value is lowered as well. Failures are ignored: the server runs either way.
void RaiseOpenFileLimit();

} // namespace tarnvale
