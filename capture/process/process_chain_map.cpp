/*
 * Groups processes started from one parent within kJoinWindowNs into a chain, keeping one chain
 * per parent pid under one mutex. join returns the chain's id, and leave takes a member off its
 * live set. Past kMaxChains, the table is cut to three quarters, earliest starts first.
 */
#include "capture/process/process_chain_map.h"

#include <optional>
#include <utility>
#include <vector>

#include "capture/process/earliest_first.h"

namespace {

// Order-free distance, so a createTime before the chain's start does not wrap the unsigned
// subtraction.
uint64_t absoluteDifference(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool hasAdjacentMember(const std::set<int64_t>& members, int64_t pid) {
    return members.count(pid - 1) != 0 || members.count(pid + 1) != 0;
}

}  // namespace

ProcessChainMap& ProcessChainMap::instance() {
    static ProcessChainMap map;
    return map;
}

uint64_t ProcessChainMap::join(int64_t pid, int64_t parentPid, uint64_t createTime) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = chains_.find(parentPid);
    if (found != chains_.end()) {
        ProcessChain& chain = found->second;
        // A chain whose members have all left still takes a pid next to one of theirs, such as 101
        // after 100.
        if (absoluteDifference(chain.startTime, createTime) < kJoinWindowNs &&
            (!chain.live.empty() || hasAdjacentMember(chain.members, pid))) {
            chain.members.insert(pid);
            chain.live.insert(pid);
            return chain.chainId;
        }
    }

    ProcessChain chain;
    chain.chainId = makeChainId(pid, parentPid, createTime);
    chain.parentPid = parentPid;
    chain.startTime = createTime;
    chain.members.insert(pid);
    chain.live.insert(pid);
    const uint64_t id = chain.chainId;
    chains_[parentPid] = std::move(chain);
    if (chains_.size() > kMaxChains) {
        trimLocked();
    }
    return id;
}

void ProcessChainMap::trimLocked() {
    const std::vector<int64_t> earliest = Agent::keysEarliestFirst(
        chains_,
        [](const ProcessChain& chain) { return std::optional<uint64_t>(chain.startTime); });
    const size_t drop = chains_.size() - kMaxChains / 4 * 3;
    for (size_t i = 0; i < drop; ++i) {
        chains_.erase(earliest[i]);
    }
}

uint64_t ProcessChainMap::leave(int64_t pid, int64_t parentPid) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = chains_.find(parentPid);
    if (found != chains_.end()) {
        found->second.live.erase(pid);
    } else {
        // When no chain is kept under its parent, the chain this process heads as a parent, if
        // any, is dropped.
        chains_.erase(pid);
    }
    return 0;
}
