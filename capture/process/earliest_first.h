#pragma once

// The stores keyed by process that anyone can fill (ended processes, pipeline chains, watched
// interpreters) give up their oldest entries first once past their bound.

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace Agent {

// The keys of `map` ordered by the times `timeOf` gives their values, earliest first (equal times
// by key). `timeOf` returns an optional time; a value without one is left out.
template <typename Map, typename TimeOf>
std::vector<typename Map::key_type> keysEarliestFirst(const Map& map, TimeOf&& timeOf) {
    using Key = typename Map::key_type;
    using Time = typename std::decay_t<
        std::invoke_result_t<TimeOf&, const typename Map::mapped_type&>>::value_type;
    std::vector<std::pair<Time, Key>> timed;
    timed.reserve(map.size());
    for (const auto& [key, value] : map) {
        if (const auto time = timeOf(value)) {
            timed.emplace_back(*time, key);
        }
    }
    std::sort(timed.begin(), timed.end());
    std::vector<Key> keys;
    keys.reserve(timed.size());
    for (const auto& entry : timed) {
        keys.push_back(entry.second);
    }
    return keys;
}

}  // namespace Agent
