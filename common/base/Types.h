#pragma once
// The vocabulary shared by the server, the transfers, the pool, the log writers and the console.

#include <cstdint>
#include <string>

namespace tarnvale {

// One-byte enumerations: the numeric values are compared and switched on across modules, and any
// byte value is representable so that out-of-range values can be displayed as "Unknown".
enum TTransferState : std::uint8_t {
    tsNegotiating = 0,
    tsTransferring = 1,
    tsCompleted = 2,
    tsFailed = 3,
    tsTimedOut = 4,
    tsCancelled = 5,
};

enum TServerState : std::uint8_t {
    ssStopped = 0,
    ssStarting = 1,
    ssRunning = 2,
    ssStopping = 3,
};

enum TTransferDirection : std::uint8_t {
    tdGet = 0, // read request: the client downloads
    tdPut = 1, // write request: the client uploads
};

enum TLogLevel : std::uint8_t {
    llDebug = 0,
    llInfo = 1,
    llWarning = 2,
    llError = 3,
};

// Local date-time: days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;

struct TTransferStats {
    std::int32_t TransferID = 0;
    std::string Filename;
    std::string LocalPath;
    std::string ClientIP;
    std::uint16_t ClientPort = 0;
    std::uint16_t LocalPort = 0;
    TTransferDirection Direction = tdGet;
    std::int64_t FileSize = 0;
    std::int64_t BytesTransferred = 0;
    std::uint16_t BlockSize = 512;
    std::uint32_t BlockCount = 0;
    TDateTime StartTime = 0;
    TDateTime LastActivity = 0;
    // The same two moments on the monotonic clock (MonotonicMs): durations are measured there, so
    // that a step of the wall clock cannot make a transfer last minus an hour.
    std::uint64_t StartMs = 0;
    std::uint64_t LastActivityMs = 0;
    TTransferState State = tsNegotiating;
    std::uint8_t ErrorCode = 0;
    std::string ErrorMessage;
    std::uint32_t Retries = 0;
    // DATA blocks sent more than once; the smoothed round trip of a window (0: not measured).
    std::uint32_t BlocksResent = 0;
    std::uint64_t RoundTripUs = 0;
};

struct TLogEntry {
    TDateTime Timestamp = 0;
    TLogLevel Level = llInfo;
    std::string ClientIP; // empty for plain server messages
    std::string Filename;
    TTransferDirection Direction = tdGet;
    std::string Message; // already translated and formatted
    std::int64_t BytesTransferred = 0;
};

struct TTFTPOptions {
    std::uint16_t BlockSize = 512;
    std::int64_t TransferSize = 0;
    std::uint8_t Timeout = 3;
    std::uint16_t WindowSize = 1;
    bool HasBlockSize = false;
    bool HasTransferSize = false;
    bool HasTimeout = false;
    bool HasWindowSize = false;

    bool HasAny() const { return HasBlockSize || HasTransferSize || HasTimeout || HasWindowSize; }
};

void InitTFTPOptions(TTFTPOptions& options);

// A log entry stamped with the current local time.
TLogEntry MakeLogEntry(TLogLevel level, std::string message, std::string clientIP = {},
                       std::string filename = {}, TTransferDirection direction = tdGet,
                       std::int64_t bytes = 0);

// Seconds since the transfer was set up, on the monotonic clock; 0 for a record that was never set up.
double TransferDuration(const TTransferStats& stats);

// "%d bytes" under 1 KB, then "%.1f KB", "%.1f MB" or "%.2f GB"; "Unknown" for negative sizes.
// Never translated.
std::string FormatSize(std::int64_t bytes);

} // namespace tarnvale
