#include "core/RefusalSummary.h"

namespace tarnvale {

namespace {

// The name is no part of the kind: a client that asks for ever new names (a scan, a hostile flood)
// must not get a line for each of them.
std::string KindOf(const TLogEntry& entry) {
    std::string key;
    key.reserve(entry.ClientIP.size() + entry.Message.size() + 3);
    key += static_cast<char>(entry.Level);
    key += static_cast<char>(entry.Direction);
    key += entry.ClientIP;
    key += '\0';
    key += entry.Message;
    return key;
}

} // namespace

bool TRefusalSummary::Admit(const TLogEntry& entry, std::uint64_t nowMs) {
    std::string key = KindOf(entry);
    std::lock_guard guard(lock_);
    if (auto found = kinds_.find(key); found != kinds_.end()) {
        ++found->second.Repeats;
        return false;
    }
    if (kinds_.size() >= MaxKinds)
        return true;
    kinds_.emplace(key, TKind{entry, 0});
    order_.emplace_back(nowMs, std::move(key));
    return true;
}

std::vector<TRefusalSummary::TRepeats> TRefusalSummary::TakeDue(std::uint64_t nowMs) {
    std::vector<TRepeats> due;
    std::lock_guard guard(lock_);
    // A kind may have started after nowMs was read, on another thread: it is not due either.
    while (!order_.empty() && order_.front().first <= nowMs && nowMs - order_.front().first >= WindowMs) {
        std::string key = std::move(order_.front().second);
        order_.pop_front();
        auto found = kinds_.find(key);
        if (found == kinds_.end())
            continue;
        TKind& kind = found->second;
        if (kind.Repeats == 0) {
            kinds_.erase(found);
            continue;
        }
        due.push_back({kind.First, kind.Repeats});
        kind.Repeats = 0;
        order_.emplace_back(nowMs, std::move(key));
    }
    return due;
}

std::vector<TRefusalSummary::TRepeats> TRefusalSummary::TakeAll() {
    std::vector<TRepeats> all;
    std::lock_guard guard(lock_);
    for (const auto& [start, key] : order_) {
        auto found = kinds_.find(key);
        if (found != kinds_.end() && found->second.Repeats > 0)
            all.push_back({found->second.First, found->second.Repeats});
    }
    kinds_.clear();
    order_.clear();
    return all;
}

} // namespace tarnvale
