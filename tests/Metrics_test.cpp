/*
 * Unit tests for TMetrics, read only through Snapshot(). Counts added from many threads must sum
 * exactly. A value equal to a histogram bound falls in that bound's bucket. The running gauge is
 * started minus ended, floored at zero. TTransferMeter turns a transfer's cumulative stats into
 * one start, per-report increments and a single end. The outcome mapping and the order of the
 * refusal labels are fixed. Each test builds its own TMetrics, so no counts carry over between
 * tests.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/Metrics.h"

namespace tarnvale {
namespace {

// Sums every bucket, including the last one above all bounds; comparing it to Count checks that
// each observation lands in exactly one bucket.
std::uint64_t Total(const THistogramSnapshot& histogram) {
    std::uint64_t total = 0;
    for (const std::uint64_t count : histogram.Buckets)
        total += count;
    return total;
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
    // More threads than shards, so that some share one: nothing may be lost either way.
    TMetrics metrics;
    constexpr int Threads = 40;
    constexpr int PerThread = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&metrics, t] {
            // Even-numbered threads count gets and odd ones count puts, so each direction gets 20
            // threads; index 0 in the checks is get and 1 is put.
            const TTransferDirection direction = t % 2 == 0 ? tdGet : tdPut;
            for (int i = 0; i < PerThread; ++i) {
                metrics.TransferStarted(direction);
                metrics.BytesMoved(direction, 512);
                metrics.TransferEnded(direction, TTransferOutcome::Completed, 0.002);
                metrics.Refused(TRefusalReason::NotFound);
                metrics.BlocksResent(1);
                metrics.RoundTrip(0.0003);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const TMetricsSnapshot snapshot = metrics.Snapshot();
    // 40 / 2 * 1000 = 20000 per direction; counters not split by direction (Refused, BlocksResent,
    // RoundTrip) get both halves, 2 * half = 40000.
    const std::uint64_t half = Threads / 2 * PerThread;
    EXPECT_EQ(snapshot.Started[0], half);
    EXPECT_EQ(snapshot.Started[1], half);
    EXPECT_EQ(snapshot.Ended[0][static_cast<std::size_t>(TTransferOutcome::Completed)], half);
    EXPECT_EQ(snapshot.Bytes[1], half * 512);
    EXPECT_EQ(snapshot.Refused[static_cast<std::size_t>(TRefusalReason::NotFound)], 2 * half);
    EXPECT_EQ(snapshot.BlocksResent, 2 * half);
    EXPECT_EQ(snapshot.Duration[0].Count, half);
    EXPECT_EQ(Total(snapshot.Duration[0]), half);
    // 20000 additions of 0.002 should give 40; the 0.001 tolerance leaves room for floating-point
    // rounding in the sum.
    EXPECT_NEAR(snapshot.Duration[0].Sum, 0.002 * static_cast<double>(half), 0.001);
    EXPECT_EQ(snapshot.RoundTrip.Count, 2 * half);
    EXPECT_EQ(snapshot.Running(tdGet), 0u);
}

TEST(Metrics, HistogramBucketsHoldTheirUpperBound) {
    TMetrics metrics;
    // A value on a bound belongs to that bound's bucket ("le"), one above it to the next, and one
    // above every bound to the last.
    metrics.TransferEnded(tdGet, TTransferOutcome::Completed, kDurationBounds[0]);
    metrics.TransferEnded(tdGet, TTransferOutcome::Completed, kDurationBounds[0] * 1.01);
    metrics.TransferEnded(tdGet, TTransferOutcome::Failed, kDurationBounds.back() * 2);
    const THistogramSnapshot duration = metrics.Snapshot().Duration[0];
    // One bucket per bound, plus a final bucket for values above the largest bound.
    ASSERT_EQ(duration.Buckets.size(), kDurationBounds.size() + 1);
    // The buckets are not cumulative: the value on bounds[0] counts only in bucket 0, and 1.01
    // times it counts only in bucket 1.
    EXPECT_EQ(duration.Buckets[0], 1u);
    EXPECT_EQ(duration.Buckets[1], 1u);
    EXPECT_EQ(duration.Buckets.back(), 1u);
    EXPECT_EQ(duration.Count, 3u);
}

TEST(Metrics, RunningIsStartedLessEndedAndNeverNegative) {
    TMetrics metrics;
    metrics.TransferStarted(tdPut);
    metrics.TransferStarted(tdPut);
    metrics.TransferEnded(tdPut, TTransferOutcome::TimedOut, 1);
    // Two starts and one end give 2 - 1 = 1; a timed-out end still ends the transfer.
    EXPECT_EQ(metrics.Snapshot().Running(tdPut), 1u);
    EXPECT_EQ(metrics.Snapshot().Running(tdGet), 0u);
    // An end seen before its start (two shards read at different moments) shows no transfer, not
    // a wrapped-around count.
    metrics.TransferEnded(tdGet, TTransferOutcome::Completed, 1);
    EXPECT_EQ(metrics.Snapshot().Running(tdGet), 0u);
}

TEST(Metrics, MeterCountsEachByteAndBlockOnceAndEndsOnce) {
    TMetrics metrics;
    // Constructing the meter counts the start: Started[0] is 1 although TransferStarted is never
    // called directly.
    TTransferMeter meter(metrics, tdGet);
    TTransferStats stats;
    stats.BytesTransferred = 1000;
    stats.BlocksResent = 2;
    meter.Progress(stats);
    // Progress takes cumulative totals and adds only the growth since the last report, so the
    // totals end at 1500 bytes and 3 resends, not 2500 and 5.
    meter.Progress(stats); // a report without news
    stats.BytesTransferred = 1500;
    stats.BlocksResent = 3;
    stats.State = tsCancelled;
    // 250 microseconds is recorded as 0.00025 seconds, once, when the transfer ends.
    stats.RoundTripUs = 250;
    meter.Ended(stats);
    // The second Ended adds nothing: the cancelled count stays 1 and running goes back to 0.
    meter.Ended(stats);
    const TMetricsSnapshot snapshot = metrics.Snapshot();
    EXPECT_EQ(snapshot.Started[0], 1u);
    EXPECT_EQ(snapshot.Bytes[0], 1500u);
    EXPECT_EQ(snapshot.BlocksResent, 3u);
    EXPECT_EQ(snapshot.Ended[0][static_cast<std::size_t>(TTransferOutcome::Cancelled)], 1u);
    EXPECT_EQ(snapshot.RoundTrip.Count, 1u);
    EXPECT_NEAR(snapshot.RoundTrip.Sum, 0.00025, 1e-9);
    EXPECT_EQ(snapshot.Running(tdGet), 0u);
}

TEST(Metrics, OutcomesAndLabelsAreFixed) {
    EXPECT_EQ(OutcomeOf(tsCompleted), TTransferOutcome::Completed);
    EXPECT_EQ(OutcomeOf(tsTimedOut), TTransferOutcome::TimedOut);
    EXPECT_EQ(OutcomeOf(tsCancelled), TTransferOutcome::Cancelled);
    EXPECT_EQ(OutcomeOf(tsFailed), TTransferOutcome::Failed);
    // A transfer that ends while still negotiating went wrong somewhere.
    EXPECT_EQ(OutcomeOf(tsNegotiating), TTransferOutcome::Failed);
    std::vector<std::string> reasons;
    // Walks the enum values 0 to kRefusalReasons - 1, so the expected list pins both the labels
    // and their order.
    for (std::size_t r = 0; r < kRefusalReasons; ++r)
        reasons.push_back(RefusalReasonLabel(static_cast<TRefusalReason>(r)));
    EXPECT_EQ(reasons, (std::vector<std::string>{"limits", "access", "mode", "extension", "size", "path",
                                                 "not_found", "other"}));
}

} // namespace
} // namespace tarnvale
