#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/RefusalSummary.h"

namespace tarnvale::test {
namespace {

TLogEntry Refusal(const std::string& client, const std::string& file,
                  const std::string& message = "File not found", TTransferDirection direction = tdGet,
                  TLogLevel level = llWarning) {
    return MakeLogEntry(level, message, client, file, direction);
}

std::vector<std::string> Describe(const std::vector<TRefusalSummary::TRepeats>& repeats) {
    std::vector<std::string> lines;
    for (const auto& repeat : repeats)
        lines.push_back(repeat.First.ClientIP + " " + repeat.First.Filename + " " + repeat.First.Message +
                        " +" + std::to_string(repeat.Count));
    return lines;
}

TEST(RefusalSummary, OnlyTheFirstOfAKindIsWrittenAndTheRestAreCountedPerSecond) {
    TRefusalSummary summary;
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.1", "a.bin"), 1000));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(summary.Admit(Refusal("127.0.0.1", "a.bin"), 1000 + i));
    // Another name is the same kind: a scan of names from one address is summarised.
    EXPECT_FALSE(summary.Admit(Refusal("127.0.0.1", "b.bin"), 1050));
    // Any other difference makes another kind, written at once.
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.2", "a.bin"), 1100));
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.1", "a.bin", "IP address blocked"), 1100));
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.1", "a.bin", "File not found", tdPut), 1100));
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.1", "a.bin", "File not found", tdGet, llDebug), 1100));
    EXPECT_FALSE(summary.Admit(Refusal("127.0.0.2", "a.bin"), 1200));

    EXPECT_TRUE(summary.TakeDue(1999).empty()) << "the second is not over";
    EXPECT_EQ(Describe(summary.TakeDue(2000)), std::vector<std::string>{"127.0.0.1 a.bin File not found +6"});
    // A kind that had repeats starts another second at once: its next repeat is counted too.
    EXPECT_FALSE(summary.Admit(Refusal("127.0.0.1", "a.bin"), 2500));
    EXPECT_EQ(Describe(summary.TakeDue(2100)), std::vector<std::string>{"127.0.0.2 a.bin File not found +1"});
    EXPECT_EQ(Describe(summary.TakeDue(3000)), std::vector<std::string>{"127.0.0.1 a.bin File not found +1"});
    // A second without repeats ends the kind: its next refusal is written again.
    EXPECT_TRUE(summary.TakeDue(4000).empty());
    EXPECT_TRUE(summary.Admit(Refusal("127.0.0.1", "a.bin"), 4001));
}

TEST(RefusalSummary, TakeAllReportsUnfinishedSecondsAndForgetsEverything) {
    TRefusalSummary summary;
    EXPECT_TRUE(summary.Admit(Refusal("::1", "x"), 0));
    EXPECT_FALSE(summary.Admit(Refusal("::1", "x"), 10));
    EXPECT_FALSE(summary.Admit(Refusal("::1", "x"), 20));
    EXPECT_FALSE(summary.Admit(Refusal("::1", "y"), 30));
    EXPECT_TRUE(summary.Admit(Refusal("::1", "y", "Access denied"), 30));
    EXPECT_EQ(Describe(summary.TakeAll()), std::vector<std::string>{"::1 x File not found +3"});
    EXPECT_TRUE(summary.TakeAll().empty());
    EXPECT_TRUE(summary.Admit(Refusal("::1", "x"), 40));
}

TEST(RefusalSummary, AScanOfDistinctNamesCostsALineASecond) {
    TRefusalSummary summary;
    std::size_t written = 0;
    for (int i = 0; i < 100000; ++i) {
        written += summary.Admit(Refusal("192.0.2.9", std::string("scan-").append(std::to_string(i))), i / 100) ? 1 : 0;
        if (i % 100 == 99)
            written += summary.TakeDue(i / 100).size();
    }
    // 1000 ms of refusals: the first one, then one summary line for the rest of its second.
    written += summary.TakeDue(2000).size();
    EXPECT_LE(written, 3u);
}

TEST(RefusalSummary, KindsBeyondTheBoundAreWrittenAsTheyCome) {
    TRefusalSummary summary;
    for (std::size_t i = 0; i < TRefusalSummary::MaxKinds; ++i)
        ASSERT_TRUE(summary.Admit(Refusal("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "f"), 0));
    const TLogEntry beyond = Refusal("127.0.0.1", "one too many");
    EXPECT_TRUE(summary.Admit(beyond, 1));
    EXPECT_TRUE(summary.Admit(beyond, 2));
    // Once the tracked kinds have had their quiet second, there is room again.
    EXPECT_TRUE(summary.TakeDue(1000).empty());
    EXPECT_TRUE(summary.Admit(beyond, 1001));
    EXPECT_FALSE(summary.Admit(beyond, 1002));
}

} // namespace
} // namespace tarnvale::test
