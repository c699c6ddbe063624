#pragma once
// What the server counts for monitoring: transfers started and ended, refusals, bytes, re-sent
// blocks, durations and round trips. Counting never takes a lock and never makes two threads write
// one cache line: each thread (in practice each event loop) counts into a shard of its own, and a
// reader sums the shards when it asks (a scrape of the metrics endpoint, a few times a minute).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/Types.h"

namespace tarnvale {

// Why a request was refused; a fixed set, so that the series of each reason always exist.
enum class TRefusalReason : std::uint8_t {
    Limits,
    Access,
    Mode,
    Extension,
    Size,
    Path,
    NotFound,
    Other,
    Count
};
enum class TTransferOutcome : std::uint8_t { Completed, Failed, Cancelled, TimedOut, Count };

constexpr std::size_t kDirections = 2;
constexpr std::size_t kRefusalReasons = static_cast<std::size_t>(TRefusalReason::Count);
constexpr std::size_t kOutcomes = static_cast<std::size_t>(TTransferOutcome::Count);

// The label value of each, as the metrics show it.
const char* RefusalReasonLabel(TRefusalReason reason);
const char* OutcomeLabel(TTransferOutcome outcome);
const char* DirectionLabel(TTransferDirection direction);
TTransferOutcome OutcomeOf(TTransferState state);

// Upper bounds of the histograms' buckets in seconds; one more bucket takes everything above.
// Transfers of boot files take from milliseconds (a small configuration file) to minutes (an
// installer image over a slow link); round trips from tens of microseconds on a LAN to a second.
constexpr std::array<double, 12> kDurationBounds{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
constexpr std::array<double, 12> kRoundTripBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                  0.01,   0.025,   0.05,   0.1,   0.25,   1};

struct THistogramSnapshot {
    std::span<const double> Bounds;
    std::vector<std::uint64_t> Buckets; // per bucket (not cumulative), the last one above every bound
    std::uint64_t Count = 0;
    double Sum = 0; // seconds
};

// The counters summed over every shard at one moment.
struct TMetricsSnapshot {
    std::array<std::uint64_t, kDirections> Started{};
    std::array<std::array<std::uint64_t, kOutcomes>, kDirections> Ended{};
    std::array<std::uint64_t, kRefusalReasons> Refused{};
    std::array<std::uint64_t, kDirections> Bytes{};
    std::uint64_t BlocksResent = 0;
    std::array<THistogramSnapshot, kDirections> Duration;
    THistogramSnapshot RoundTrip;
    std::uint64_t OpenFilesLimit = 0;
    std::int64_t TransfersAllowedByOpenFiles = 0;

    // Started and not yet ended; never negative, although a snapshot taken while a transfer ends on
    // another thread may see its end before its start.
    std::uint64_t Running(TTransferDirection direction) const;
};

class TMetrics {
public:
    TMetrics();
    TMetrics(const TMetrics&) = delete;
    TMetrics& operator=(const TMetrics&) = delete;

    void TransferStarted(TTransferDirection direction);
    void TransferEnded(TTransferDirection direction, TTransferOutcome outcome, double seconds);
    void Refused(TRefusalReason reason);
    // Bytes of file data: sent for a download, received for an upload.
    void BytesMoved(TTransferDirection direction, std::uint64_t bytes);
    void BlocksResent(std::uint64_t blocks);
    void RoundTrip(double seconds);
    void SetOpenFiles(std::uint64_t limit, std::int64_t transfersAllowed);

    TMetricsSnapshot Snapshot() const;

private:
    template <std::size_t N> struct THistogram {
        std::array<std::atomic<std::uint64_t>, N + 1> Buckets{};
        std::atomic<std::uint64_t> SumNs{0};
    };
    // One cache line apart from its neighbours, so that two loops never contend for a line.
    struct alignas(64) TShard {
        std::array<std::atomic<std::uint64_t>, kDirections> Started{};
        std::array<std::array<std::atomic<std::uint64_t>, kOutcomes>, kDirections> Ended{};
        std::array<std::atomic<std::uint64_t>, kRefusalReasons> Refused{};
        std::array<std::atomic<std::uint64_t>, kDirections> Bytes{};
        std::atomic<std::uint64_t> BlocksResent{0};
        std::array<THistogram<kDurationBounds.size()>, kDirections> Duration;
        THistogram<kRoundTripBounds.size()> RoundTrip;
    };
    // Threads beyond this many share shards: still exact (the counters are atomic), only no longer
    // free of contention. The loops are one per CPU.
    static constexpr std::size_t kShards = 32;

    TShard& Local();

    std::unique_ptr<TShard[]> shards_;
    std::atomic<std::uint64_t> openFilesLimit_{0};
    std::atomic<std::int64_t> transfersAllowed_{0};
};

// Counts one transfer: its start when made, its bytes and re-sent blocks as its progress is reported,
// and its end. Used only on the transfer's own loop.
class TTransferMeter {
public:
    TTransferMeter(TMetrics& metrics, TTransferDirection direction);
    void Progress(const TTransferStats& stats);
    void Ended(const TTransferStats& stats);

private:
    TMetrics& metrics_;
    const TTransferDirection direction_;
    const std::uint64_t startUs_;
    std::int64_t bytesCounted_ = 0;
    std::uint32_t resentCounted_ = 0;
    bool ended_ = false;
};

} // namespace tarnvale
