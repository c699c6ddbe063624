/*
 * Builds the transfer policy from the settings once, bounding each value so that a transfer works
 * only from the policy. Negative counts and sizes become zero, and the file size limit turns from
 * megabytes into bytes.
 */
#include "core/engine/TransferPolicy.h"

#include <algorithm>

#include "common/Settings.h"

namespace tarnvale {

TTransferPolicy TransferPolicyFrom(const TSettings& settings) {
    TTransferPolicy policy;
    // A time-out of 0 would re-send at once, one of 256 s or more does not fit the option.
    policy.TimeoutUs = std::uint64_t{static_cast<std::uint32_t>(std::clamp<std::int32_t>(settings.TimeoutSeconds, 1, 255))} *
                       1000000;
    // A negative retry count becomes 0 rather than wrapping to a huge unsigned value.
    policy.RetryCount = static_cast<std::uint32_t>(std::max<std::int32_t>(settings.RetryCount, 0));
    policy.MaxWindowSize = settings.MaxWindowSize;
    policy.MaxBlockSize = settings.MaxBlockSize;
    // The 64-bit product cannot overflow. For example, 100 becomes 104857600 bytes, and 0 or a
    // negative value gives 0, which means no limit.
    policy.MaxFileSize = settings.MaxFileSizeMB > 0 ? std::int64_t{settings.MaxFileSizeMB} * 1048576 : 0;
    policy.FileConflictMode = settings.FileConflictMode;
    policy.RootDirectory = settings.RootDirectory;
    policy.Ports = TransferPortRange(settings);
    return policy;
}

TPortRange TransferPortRange(const TSettings& settings) {
    if (!settings.HasPortRange())
        return {};
    return {settings.PortRangeStart, settings.PortRangeEnd};
}

} // namespace tarnvale
