#pragma once

// How a change of the publisher's dispatch tables turns into system calls switched on and off.
// The tables themselves are rebuilt by SinspEventPublisher::SinspPrivateData::applyConfig.

#include <cstdint>
#include <set>
#include <vector>

namespace falco {

// The event types that gained their first observer (added) or lost their last one (removed).
struct InterestChange {
    std::set<int> added;
    std::set<int> removed;
};

// Compares, per event type, whether it had observers before and after a rebuild. Only the types
// that both tables cover are compared (before the first rebuild there is no table at all).
InterestChange compareInterest(const std::vector<bool>& before, const std::vector<bool>& after);

struct SyscallSwitches {
    std::set<uint32_t> on;
    std::set<uint32_t> off;
};

// The system calls of the added types go on. Those of the removed types go off unless a type that
// is still wanted after the change (`wantedNow`, the added ones included) needs them too: an
// observer of the exit event of a call must not lose it because another stopped wanting the entry.
// State calls are never part of either set.
SyscallSwitches syscallSwitchesFor(const InterestChange& change, const std::set<int>& wantedNow);

}  // namespace falco
