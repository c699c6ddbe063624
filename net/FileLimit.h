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

// Raises the soft RLIMIT_NOFILE to wanted, or to the hard limit when that is lower; never lowers it.
// Failures are ignored: the admission limit is then sized from what there is.
void RaiseOpenFileLimitTo(std::uint64_t wanted);

// What one transfer may hold open at once: its endpoint, its file, and an upload's temporary file or
// directory handle.
inline constexpr std::uint64_t DescriptorsPerTransfer = 3;
// Kept free beside the transfers: refusal endpoints, a reopened log file, the system's own needs.
inline constexpr std::uint64_t ReservedDescriptors = 16;

// How many transfers fit under an open-files limit when inUse descriptors are open already; at least
// one, so that a server that started can serve.
std::int64_t TransfersWithinOpenFiles(std::uint64_t limit, std::uint64_t inUse);
// The open-files limit that lets `transfers` run beside inUse descriptors and the reserve.
std::uint64_t OpenFilesForTransfers(std::uint64_t transfers, std::uint64_t inUse);
// The soft open-files limit in force (RLIM_INFINITY as the largest value).
std::uint64_t OpenFileSoftLimit();
// The number of descriptors this process has open now.
std::uint64_t OpenDescriptorCount();

} // namespace tarnvale
