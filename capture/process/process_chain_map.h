#pragma once

// Gives the processes of one piped command line, started at a terminal by the same shell within a
// few milliseconds, one common chain id. Keyed by the parent (shell) process id.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "shared/non_copyable.h"

struct ProcessChain {
    uint64_t chainId = 0;
    int64_t parentPid = 0;
    uint64_t startTime = 0;     // ns, create time of the process that started the chain
    std::set<int64_t> members;  // every process that joined
    std::set<int64_t> live;     // the members that have not left
};

// Threads: any; every operation holds the one mutex for its whole run.
class ProcessChainMap : NonCopyable {
public:
    // Siblings created this close to the chain's first process belong to it.
    static constexpr uint64_t kJoinWindowNs = 10'000'000;
    // A chain stays after its members left, until its parent leaves while the grandparent has no
    // chain; a user at a terminal can leave one behind per pid at will. Past this many, the chains
    // that started first go, down to three quarters of it: a chain that started long before is
    // only ever replaced (its window is over), so only thousands of chains started within the
    // same 10 ms would lose a join.
    static constexpr size_t kMaxChains = 4096;

    static ProcessChainMap& instance();

    ProcessChainMap() = default;

    // The chain id for a process with a terminal and a piped standard descriptor.
    uint64_t join(int64_t pid, int64_t parentPid, uint64_t createTime);

    // A process ended; always 0.
    uint64_t leave(int64_t pid, int64_t parentPid);

    static constexpr uint64_t makeChainId(int64_t pid, int64_t parentPid, uint64_t createTime) {
        return ((static_cast<uint64_t>(pid) << 48) ^ (createTime & ~0xfffffULL)) |
               static_cast<uint64_t>(parentPid);
    }

private:
    void trimLocked();

    std::mutex lock_;  // guards chains_
    std::map<int64_t, ProcessChain> chains_;
};
