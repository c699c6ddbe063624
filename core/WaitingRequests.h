#pragma once
// Requests the server could not take yet because it ran short itself (descriptors, transfer ports),
// not because of a limit the operator set. They wait here, first come first served, and are taken
// again as running transfers end: a client that gets no answer yet re-sends its request and is served
// a moment later, whereas one that gets an ERROR gives up (a PXE client fails its boot).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace tarnvale {

struct TWaitingRequest {
    std::string Packet;
    std::string ClientIP;
    std::uint16_t ClientPort = 0;
    std::string LocalIP;
    std::uint16_t ListeningPort = 0;
    std::uint64_t SeenMs = 0; // when its client last sent it
};

class TWaitingRequests {
public:
    // A client that has not sent its request again for this long has given up on it.
    static constexpr std::uint64_t GivenUpAfterMs = 60'000;
    static constexpr std::size_t MaxWaiting = 65'536;

    // Queued at the back, or at the front for one taken that still could not be served. A request
    // of a client already waiting keeps the place it has. False when the queue is full.
    bool Add(TWaitingRequest request, bool atFront = false);
    // The longest-waiting request whose client has not given up; those that have are dropped.
    std::optional<TWaitingRequest> Take(std::uint64_t nowMs);
    // Drops the requests whose clients have given up; the number still waiting.
    std::size_t Expire(std::uint64_t nowMs);
    std::size_t Count() const;

private:
    static std::string ClientKey(const TWaitingRequest& request);

    mutable std::mutex lock_;
    std::deque<TWaitingRequest> queue_;
    std::unordered_set<std::string> clients_;
};

} // namespace tarnvale
