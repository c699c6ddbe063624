#pragma once
// Keeps a flood of refusals out of the log. The first refusal of a kind (same client address,
// request, level and reason, whatever the name asked for) is written at once; its repeats within the next second are
// only counted, and the count is written as one line when that second is over. A flood thus costs
// one line a second per kind, while every client still gets its answer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/Types.h"

namespace tarnvale {

class TRefusalSummary {
public:
    static constexpr std::uint64_t WindowMs = 1000;
    // Kinds beyond this many at once are written as they come: a flood from ever new addresses costs
    // memory, not just lines, and is no repetition to summarise.
    static constexpr std::size_t MaxKinds = 4096;

    struct TRepeats {
        TLogEntry First;
        std::uint32_t Count = 0;
    };

    // True when the entry is to be written now; false when it only counts as a repeat.
    bool Admit(const TLogEntry& entry, std::uint64_t nowMs);
    // The kinds whose second is over by nowMs and that had repeats in it. Such a kind starts a new
    // second at once, so that a flood that goes on is summarised second by second; a quiet one is
    // forgotten, and its next refusal is written again.
    std::vector<TRepeats> TakeDue(std::uint64_t nowMs);
    // Every count not yet reported, whatever its second (when the server stops).
    std::vector<TRepeats> TakeAll();

private:
    struct TKind {
        TLogEntry First;
        std::uint32_t Repeats = 0;
    };

    std::mutex lock_;
    std::unordered_map<std::string, TKind> kinds_;
    // Keys in the order their seconds started, which is also the order in which they end.
    std::deque<std::pair<std::uint64_t, std::string>> order_;
};

} // namespace tarnvale
