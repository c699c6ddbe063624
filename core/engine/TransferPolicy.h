#pragma once
// What a transfer takes from the configuration, read and clamped once where the settings are read:
// a transfer never sees the settings object itself.

#include <cstdint>
#include <string>

#include "net/ReplyEndpoint.h"

namespace tarnvale {

class TSettings;

struct TTransferPolicy {
    // The server's own time-out (TimeoutSeconds, within 1..255 s); it also caps a client's.
    std::uint64_t TimeoutUs = 3'000'000;
    std::uint32_t RetryCount = 5;
    std::uint16_t MaxWindowSize = 1;
    // 0: blocks sized for the route's MTU.
    std::uint16_t MaxBlockSize = 0;
    // Uploads only; 0 for no limit.
    std::int64_t MaxFileSize = 0;
    std::uint8_t FileConflictMode = 0;
    // As configured: a text for the client never names a path below it.
    std::string RootDirectory;
    TPortRange Ports;
};

TTransferPolicy TransferPolicyFrom(const TSettings& settings);

// The configured transfer port range, or an empty one when the settings name none.
TPortRange TransferPortRange(const TSettings& settings);

} // namespace tarnvale
