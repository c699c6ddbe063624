/*
 * Each waiting request sits in a mutex-guarded deque and its client's IP/port key sits in
 * clients_, so a client is queued at most once; every removal from the deque also erases the key,
 * keeping the two in step.
 */
#include "core/WaitingRequests.h"

#include <algorithm>

namespace tarnvale {

std::string TWaitingRequests::ClientKey(const TWaitingRequest& request) {
    return request.ClientIP + "/" + std::to_string(request.ClientPort);
}

bool TWaitingRequests::Add(TWaitingRequest request, bool atFront) {
    const std::lock_guard guard(lock_);
    const std::string key = ClientKey(request);
    // A repeat only refreshes SeenMs; std::max keeps a delayed older copy from making the request
    // look staler than it is.
    if (clients_.contains(key)) {
        // Sent again: the client still waits, and keeps its place.
        const auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const TWaitingRequest& entry) {
            return entry.ClientPort == request.ClientPort && entry.ClientIP == request.ClientIP;
        });
        if (waiting != queue_.end())
            waiting->SeenMs = std::max(waiting->SeenMs, request.SeenMs);
        return true;
    }
    // The cap is checked only for new clients, so repeats from clients already waiting are
    // accepted even when the queue is full.
    if (queue_.size() >= MaxWaiting)
        return false;
    clients_.insert(key);
    if (atFront)
        queue_.push_front(std::move(request));
    else
        queue_.push_back(std::move(request));
    return true;
}

std::optional<TWaitingRequest> TWaitingRequests::Take(std::uint64_t nowMs) {
    const std::lock_guard guard(lock_);
    while (!queue_.empty()) {
        TWaitingRequest request = std::move(queue_.front());
        queue_.pop_front();
        clients_.erase(ClientKey(request));
        // For example, a request with SeenMs 10'000 is served until nowMs 69'999; from 70'000 it
        // is dropped and the next one is tried.
        if (nowMs < request.SeenMs + GivenUpAfterMs)
            return request;
    }
    return std::nullopt;
}

std::size_t TWaitingRequests::Expire(std::uint64_t nowMs) {
    const std::lock_guard guard(lock_);
    std::erase_if(queue_, [&](const TWaitingRequest& request) {
        if (nowMs < request.SeenMs + GivenUpAfterMs)
            return false;
        clients_.erase(ClientKey(request));
        return true;
    });
    return queue_.size();
}

std::size_t TWaitingRequests::Count() const {
    const std::lock_guard guard(lock_);
    return queue_.size();
}

} // namespace tarnvale
