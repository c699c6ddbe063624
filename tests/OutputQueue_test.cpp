/*
 * Exercises TOutputQueue, which hands texts pushed by any thread to a writer callback, whole and
 * in order per producer, on a thread that Start launches. Limits on count and bytes make the queue
 * drop what does not fit and count it in DroppedTotal. The report callback's text is written once,
 * just before the next accepted text or at Close. Destination plays the writer and can be stalled;
 * Close with a timeout raises the abandon flag the writer watches. A queue never started writes
 * each text at once on the caller's thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/OutputQueue.h"

using namespace tarnvale;
using namespace std::chrono_literals;

namespace {

// A destination that records what it is given and that a test can stall, as a pipe nobody reads.
class Destination {
public:
    // The writer counts the call and wakes WaitForCalls before it may stall, so a test learns that
    // a text is now held by the writer and no longer sits in the queue.
    TOutputQueue::TWriter Writer() {
        return [this](std::string_view text, const std::atomic<bool>& abandon) {
            std::unique_lock lock(mutex_);
            ++calls_;
            changed_.notify_all();
            // Bounded: released by the test, or given up when the queue abandons the writer.
            for (int slice = 0; stalled_ && !abandon.load() && slice < 1000; ++slice)
                changed_.wait_for(lock, 10ms);
            // The abandon flag is not tied to changed_, so only the 10 ms slices above notice it.
            // A writer abandoned while still stalled discards its text, which is why the stalled
            // close case expects nothing written.
            if (abandon.load() && stalled_) {
                sawAbandon_ = true;
                return;
            }
            written_ += text;
        };
    }
    void Stall(bool stalled) {
        std::lock_guard guard(mutex_);
        stalled_ = stalled;
        changed_.notify_all();
    }
    // Waits until the writer has been called this often.
    bool WaitForCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return calls_ >= count; });
    }
    std::string Written() const {
        std::lock_guard guard(mutex_);
        return written_;
    }
    bool SawAbandon() const {
        std::lock_guard guard(mutex_);
        return sawAbandon_;
    }

private:
    // One mutex guards every field, since the writer runs on the queue's thread while the test
    // stalls and reads from its own.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string written_;
    int calls_ = 0;
    bool stalled_ = false;
    bool sawAbandon_ = false;
};

// For 6 drops this gives "dropped 6\n", ten bytes.
std::string Report(std::uint64_t count) {
    return "dropped " + std::to_string(count) + "\n";
}

} // namespace

TEST(OutputQueue, WritesEveryTextWholeAndInOrderPerProducer) {
    Destination destination;
    // A count limit of 100000 is far above the 8000 texts pushed, so none may be dropped.
    TOutputQueue queue(destination.Writer(), &Report, {100000, 64 * 1024 * 1024});
    std::string error;
    ASSERT_TRUE(queue.Start(error)) << error;
    constexpr int Producers = 4;
    constexpr int Texts = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < Texts; ++i)
                queue.Push(std::string("p").append(std::to_string(p)).append(" ").append(std::to_string(i)).append("\n"));
        });
    for (auto& producer : producers)
        producer.join();
    queue.Close();

    EXPECT_EQ(queue.DroppedTotal(), 0u);
    std::vector<int> next(Producers, 0);
    std::size_t start = 0;
    const std::string written = destination.Written();
    for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = written.substr(start, end - start);
        // The single digit after "p" names the producer, which holds only while Producers stays
        // below ten.
        const int producer = line[1] - '0';
        ASSERT_TRUE(producer >= 0 && producer < Producers) << line;
        EXPECT_EQ(line, std::string("p").append(std::to_string(producer)).append(" ").append(std::to_string(next[producer])));
        ++next[producer];
    }
    // start reaches the end only if the output ends in a newline, so no text was cut short.
    EXPECT_EQ(start, written.size());
    EXPECT_EQ(next, std::vector<int>(Producers, Texts));
}

TEST(OutputQueue, AFullQueueDropsAndTheNextTextReportsHowMany) {
    struct Case {
        const char* name;
        TOutputQueue::TLimits limits;
        int queued; // texts that fit behind the one the stalled writer holds
    } cases[] = {
        {"bounded by count", {4, 1 << 20}, 4},
        {"bounded by bytes", {1000, 14}, 3}, // texts of four bytes, the report of ten
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Destination destination;
        destination.Stall(true);
        TOutputQueue queue(destination.Writer(), &Report, c.limits);
        std::string error;
        ASSERT_TRUE(queue.Start(error)) << error;
        // w0 goes straight to the stalled writer and counts against neither limit. With a count of
        // four, t1 to t4 fit and six are dropped. With 14 bytes, three four-byte texts take 12,
        // and a fourth would need 16, so seven are dropped.
        EXPECT_TRUE(queue.Push("w0\n\n"));
        ASSERT_TRUE(destination.WaitForCalls(1)); // the writer holds it and waits
        int accepted = 0;
        for (int i = 1; i <= 10; ++i)
            accepted += queue.Push(std::string("t").append(std::to_string(i)).append("\n\n")) ? 1 : 0;
        EXPECT_EQ(accepted, c.queued);
        EXPECT_EQ(queue.DroppedTotal(), static_cast<std::uint64_t>(10 - c.queued));

        destination.Stall(false);
        // Draining before n1 places the report between the last queued text and n1. It is written
        // only once, so nothing comes before n2.
        ASSERT_TRUE(queue.WaitUntilWritten(5s));
        EXPECT_TRUE(queue.Push("n1\n\n"));
        ASSERT_TRUE(queue.WaitUntilWritten(5s));
        EXPECT_TRUE(queue.Push("n2\n\n"));
        queue.Close();
        std::string expected = "w0\n\n";
        for (int i = 1; i <= c.queued; ++i)
            expected.append("t").append(std::to_string(i)).append("\n\n");
        expected += Report(10 - c.queued) + "n1\n\nn2\n\n"; // reported once, before the next text
        EXPECT_EQ(destination.Written(), expected);
    }
}

TEST(OutputQueue, CloseGivesUpOnAStalledWriterAndReportsUnreportedDrops) {
    Destination destination;
    destination.Stall(true);
    // Room for two: "held" is with the writer, two "more" are queued and three are dropped.
    TOutputQueue queue(destination.Writer(), &Report, {2, 1 << 20});
    std::string error;
    ASSERT_TRUE(queue.Start(error)) << error;
    queue.Push("held\n");
    ASSERT_TRUE(destination.WaitForCalls(1));
    for (int i = 0; i < 5; ++i)
        queue.Push("more\n");
    // Returns although the destination never takes anything; what was queued counts as dropped.
    queue.Close(50ms);
    EXPECT_TRUE(destination.SawAbandon());
    EXPECT_EQ(destination.Written(), "");
    EXPECT_FALSE(queue.Push("after close\n"));

    // A healthy destination gets the report of drops that no later text announced.
    Destination healthy;
    healthy.Stall(true);
    // Room for one: a goes to the writer, b is queued, and c and d are dropped. No later text
    // announces them, so Close writes the report of 2 after b.
    TOutputQueue second(healthy.Writer(), &Report, {1, 1 << 20});
    ASSERT_TRUE(second.Start(error)) << error;
    second.Push("a\n");
    ASSERT_TRUE(healthy.WaitForCalls(1));
    second.Push("b\n");
    second.Push("c\n");
    second.Push("d\n");
    healthy.Stall(false);
    second.Close();
    EXPECT_EQ(healthy.Written(), "a\nb\n" + Report(2));
}

TEST(OutputQueue, WithoutAThreadTextIsWrittenAtOnce) {
    Destination destination;
    // Default limits and no Start: Push calls the writer directly, so the text is there when Push
    // returns. After Close, pushes are refused and nothing more reaches the writer.
    TOutputQueue queue(destination.Writer(), &Report, {});
    EXPECT_TRUE(queue.Push("direct\n"));
    EXPECT_EQ(destination.Written(), "direct\n");
    queue.Close();
    EXPECT_FALSE(queue.Push("closed\n"));
    EXPECT_EQ(destination.Written(), "direct\n");
}
