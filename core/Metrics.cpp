/*
 * Counts transfer starts, ends, refusals, bytes, re-sent blocks and round trips into shards of
 * relaxed atomics, one shard per counting thread, and adds the shards up into a snapshot on
 * demand. Threads share a shard only once more of them than kShards have counted. Snapshot reads
 * every shard without a lock, so its totals need not agree with one another at a single instant.
 * TTransferMeter ties one transfer to these counters: constructing it counts the start, Progress
 * adds only the growth since its last call, and Ended counts the end once.
 */
#include "core/Metrics.h"

#include <algorithm>

#include "common/base/DateTime.h"

namespace tarnvale {

namespace {

constexpr auto Relaxed = std::memory_order_relaxed;

// lower_bound gives the first bound not below the value, so a value equal to a bound lands in that
// bound's bucket and one above every bound lands at index N, the extra bucket: with bounds {0.1,
// 1}, 0.5 and 1 go to bucket 1, and 2 goes to bucket 2.
template <std::size_t N> std::size_t BucketOf(const std::array<double, N>& bounds, double seconds) {
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
}

// A zero, negative or NaN duration adds 0 to the sum instead of being converted to an unsigned
// value.
std::uint64_t Nanoseconds(double seconds) {
    return seconds > 0 ? static_cast<std::uint64_t>(seconds * 1e9) : 0;
}

// Every direction other than tdPut counts in slot 0, as DirectionLabel calls it "get".
std::size_t Index(TTransferDirection direction) {
    return direction == tdPut ? 1 : 0;
}

} // namespace

// Other, the Count sentinel and any unlisted value all leave the switch and are labelled "other".
const char* RefusalReasonLabel(TRefusalReason reason) {
    switch (reason) {
    case TRefusalReason::Limits:
        return "limits";
    case TRefusalReason::Access:
        return "access";
    case TRefusalReason::Mode:
        return "mode";
    case TRefusalReason::Extension:
        return "extension";
    case TRefusalReason::Size:
        return "size";
    case TRefusalReason::Path:
        return "path";
    case TRefusalReason::NotFound:
        return "not_found";
    case TRefusalReason::Other:
    case TRefusalReason::Count:
        break;
    }
    return "other";
}

const char* OutcomeLabel(TTransferOutcome outcome) {
    switch (outcome) {
    case TTransferOutcome::Completed:
        return "completed";
    case TTransferOutcome::Cancelled:
        return "cancelled";
    case TTransferOutcome::TimedOut:
        return "timed_out";
    case TTransferOutcome::Failed:
    case TTransferOutcome::Count:
        break;
    }
    return "failed";
}

const char* DirectionLabel(TTransferDirection direction) {
    return direction == tdPut ? "put" : "get";
}

TTransferOutcome OutcomeOf(TTransferState state) {
    switch (state) {
    case tsCompleted:
        return TTransferOutcome::Completed;
    case tsCancelled:
        return TTransferOutcome::Cancelled;
    case tsTimedOut:
        return TTransferOutcome::TimedOut;
    default:
        return TTransferOutcome::Failed; // an end that is none of the others went wrong
    }
}

// A transfer's start and end may be counted in different shards and read at different moments, so
// the ended total can exceed the started one; the difference then stops at 0 instead of wrapping.
std::uint64_t TMetricsSnapshot::Running(TTransferDirection direction) const {
    const auto& ended = Ended[Index(direction)];
    std::uint64_t total = 0;
    for (const std::uint64_t count : ended)
        total += count;
    const std::uint64_t started = Started[Index(direction)];
    return started > total ? started - total : 0;
}

TMetrics::TMetrics() : shards_(std::make_unique<TShard[]>(kShards)) {}

TMetrics::TShard& TMetrics::Local() {
    // Fixed for the thread's life: a loop always counts into the same shard, of every instance.
    static std::atomic<std::size_t> nextThread{0};
    // The counter is shared by every instance, and the first call on a thread fixes its index for
    // all later calls.
    thread_local const std::size_t index = nextThread.fetch_add(1, Relaxed) % kShards;
    return shards_[index];
}

void TMetrics::TransferStarted(TTransferDirection direction) {
    Local().Started[Index(direction)].fetch_add(1, Relaxed);
}

// Both the outcome's counter and the duration histogram are counted: one bucket and the sum in
// nanoseconds, from which a mean can be taken.
void TMetrics::TransferEnded(TTransferDirection direction, TTransferOutcome outcome, double seconds) {
    TShard& shard = Local();
    shard.Ended[Index(direction)][static_cast<std::size_t>(outcome)].fetch_add(1, Relaxed);
    auto& histogram = shard.Duration[Index(direction)];
    histogram.Buckets[BucketOf(kDurationBounds, seconds)].fetch_add(1, Relaxed);
    histogram.SumNs.fetch_add(Nanoseconds(seconds), Relaxed);
}

void TMetrics::Refused(TRefusalReason reason) {
    Local().Refused[static_cast<std::size_t>(reason)].fetch_add(1, Relaxed);
}

void TMetrics::BytesMoved(TTransferDirection direction, std::uint64_t bytes) {
    if (bytes != 0)
        Local().Bytes[Index(direction)].fetch_add(bytes, Relaxed);
}

void TMetrics::BlocksResent(std::uint64_t blocks) {
    if (blocks != 0)
        Local().BlocksResent.fetch_add(blocks, Relaxed);
}

void TMetrics::RoundTrip(double seconds) {
    auto& histogram = Local().RoundTrip;
    histogram.Buckets[BucketOf(kRoundTripBounds, seconds)].fetch_add(1, Relaxed);
    histogram.SumNs.fetch_add(Nanoseconds(seconds), Relaxed);
}

// Kept outside the shards: these are set, not added to, and Snapshot copies them as they stand.
void TMetrics::SetOpenFiles(std::uint64_t limit, std::int64_t transfersAllowed) {
    openFilesLimit_.store(limit, Relaxed);
    transfersAllowed_.store(transfersAllowed, Relaxed);
}

namespace {

// Adds into whatever the snapshot already holds, so calling it once per shard accumulates the
// shards; resize keeps the counts already summed and Bounds is the same array every time.
template <std::size_t N>
void AddHistogram(THistogramSnapshot& into, const std::array<double, N>& bounds,
                  const std::array<std::atomic<std::uint64_t>, N + 1>& buckets,
                  const std::atomic<std::uint64_t>& sumNs) {
    into.Bounds = bounds;
    into.Buckets.resize(N + 1);
    for (std::size_t i = 0; i <= N; ++i) {
        const std::uint64_t count = buckets[i].load(Relaxed);
        into.Buckets[i] += count;
        into.Count += count;
    }
    into.Sum += static_cast<double>(sumNs.load(Relaxed)) / 1e9;
}

} // namespace

TMetricsSnapshot TMetrics::Snapshot() const {
    TMetricsSnapshot snapshot;
    for (std::size_t s = 0; s < kShards; ++s) {
        const TShard& shard = shards_[s];
        for (std::size_t d = 0; d < kDirections; ++d) {
            snapshot.Started[d] += shard.Started[d].load(Relaxed);
            for (std::size_t o = 0; o < kOutcomes; ++o)
                snapshot.Ended[d][o] += shard.Ended[d][o].load(Relaxed);
            snapshot.Bytes[d] += shard.Bytes[d].load(Relaxed);
            AddHistogram(snapshot.Duration[d], kDurationBounds, shard.Duration[d].Buckets,
                         shard.Duration[d].SumNs);
        }
        for (std::size_t r = 0; r < kRefusalReasons; ++r)
            snapshot.Refused[r] += shard.Refused[r].load(Relaxed);
        snapshot.BlocksResent += shard.BlocksResent.load(Relaxed);
        AddHistogram(snapshot.RoundTrip, kRoundTripBounds, shard.RoundTrip.Buckets, shard.RoundTrip.SumNs);
    }
    snapshot.OpenFilesLimit = openFilesLimit_.load(Relaxed);
    snapshot.TransfersAllowedByOpenFiles = transfersAllowed_.load(Relaxed);
    return snapshot;
}

// ---- One transfer ----

TTransferMeter::TTransferMeter(TMetrics& metrics, TTransferDirection direction)
    : metrics_(metrics), direction_(direction), startUs_(MonotonicUs()) {
    metrics_.TransferStarted(direction_);
}

// Only forward growth is counted: stats of 1000 bytes then 3000 add 1000 then 2000, and a repeat
// or a smaller value adds nothing.
void TTransferMeter::Progress(const TTransferStats& stats) {
    if (stats.BytesTransferred > bytesCounted_) {
        metrics_.BytesMoved(direction_, static_cast<std::uint64_t>(stats.BytesTransferred - bytesCounted_));
        bytesCounted_ = stats.BytesTransferred;
    }
    if (stats.BlocksResent > resentCounted_) {
        metrics_.BlocksResent(stats.BlocksResent - resentCounted_);
        resentCounted_ = stats.BlocksResent;
    }
}

void TTransferMeter::Ended(const TTransferStats& stats) {
    // A second call does nothing, so each meter counts its end once.
    if (ended_)
        return;
    ended_ = true;
    // Flushes bytes and re-sends not yet counted before the end is recorded.
    Progress(stats);
    // From the monotonic clock: a step of the wall clock must not make a transfer take an hour.
    const double seconds = static_cast<double>(MonotonicUs() - startUs_) / 1e6;
    metrics_.TransferEnded(direction_, OutcomeOf(stats.State), seconds);
    // A round trip of 0 means none was measured and adds no sample.
    if (stats.RoundTripUs != 0)
        metrics_.RoundTrip(static_cast<double>(stats.RoundTripUs) / 1e6);
}

} // namespace tarnvale
