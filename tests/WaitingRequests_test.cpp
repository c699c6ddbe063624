// The queue of requests that wait for the server to have room again: first come first served, a
// client that asks again keeps its place, one taken that still cannot be served goes back to the
// front, and clients that have given up are dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/WaitingRequests.h"

namespace tarnvale {
namespace {

TWaitingRequest From(std::uint16_t clientPort, std::uint64_t seenMs, std::string packet = "request") {
    return TWaitingRequest{std::move(packet), "127.0.0.1", clientPort, "127.0.0.1", 69, seenMs};
}

std::vector<std::uint16_t> TakeAll(TWaitingRequests& queue, std::uint64_t nowMs) {
    std::vector<std::uint16_t> order;
    while (const auto request = queue.Take(nowMs))
        order.push_back(request->ClientPort);
    return order;
}

TEST(WaitingRequests, OrderOfService) {
    constexpr std::uint64_t GiveUp = TWaitingRequests::GivenUpAfterMs;
    struct Step {
        std::uint16_t port;
        std::uint64_t seenMs;
        bool atFront;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t takenAtMs;
        std::vector<std::uint16_t> order;
    };
    const Case cases[] = {
        {"first come first served", {{1, 0, false}, {2, 1, false}, {3, 2, false}}, 10, {1, 2, 3}},
        {"asking again keeps the place", {{1, 0, false}, {2, 1, false}, {1, 5, false}}, 10, {1, 2}},
        {"put back goes first", {{1, 0, false}, {2, 1, false}, {3, 2, true}}, 10, {3, 1, 2}},
        {"given up is dropped", {{1, 0, false}, {2, 100, false}}, GiveUp + 50, {2}},
        {"asking again keeps it alive", {{1, 0, false}, {2, 0, false}, {1, 100, false}}, GiveUp + 50, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWaitingRequests queue;
        for (const Step& step : c.steps)
            EXPECT_TRUE(queue.Add(From(step.port, step.seenMs), step.atFront));
        EXPECT_EQ(TakeAll(queue, c.takenAtMs), c.order);
        EXPECT_EQ(queue.Count(), 0u);
    }
}

TEST(WaitingRequests, ExpiringCountsWhatStillWaitsAndAFullQueueSaysSo) {
    TWaitingRequests queue;
    ASSERT_TRUE(queue.Add(From(1, 0)));
    ASSERT_TRUE(queue.Add(From(2, 500)));
    EXPECT_EQ(queue.Expire(TWaitingRequests::GivenUpAfterMs + 1), 1u);
    // A client whose request was dropped may ask again and waits anew.
    EXPECT_TRUE(queue.Add(From(1, TWaitingRequests::GivenUpAfterMs + 2)));
    EXPECT_EQ(queue.Count(), 2u);

    TWaitingRequests full;
    for (std::size_t i = 0; i < TWaitingRequests::MaxWaiting; ++i) {
        const auto port = static_cast<std::uint16_t>(i % 60000 + 1);
        ASSERT_TRUE(full.Add(TWaitingRequest{"r", "127.0.1." + std::to_string(i / 60000), port, "", 69, 0}));
    }
    EXPECT_FALSE(full.Add(From(1, 0)));
}

} // namespace
} // namespace tarnvale
