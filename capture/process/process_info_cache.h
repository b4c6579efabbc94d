#pragma once

// What later events need to know about a process but no longer carry: its create time, its
// ProcessKey, its name hash and a path. Keyed by process id; filled by the process observer and the
// start-up scan, read by the other observers and the log readers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/clock.h"
#include "shared/non_copyable.h"

struct ProcessInfo {
    int64_t pid = 0;
    uint64_t createTime = 0;  // ns
    uint64_t processKey = 0;  // 0 only in the entry of a process that is not cached
    int64_t nameHash = 0;
    int64_t lastUse = 0;  // coarse monotonic seconds of the last touch; 0 = never touched
    std::string exePath;
    // The user whose share of the ended entries' bound the entry takes once it has ended: one
    // that no set-user-ID program changes, so that running such a program many times spends the
    // caller's share, not its owner's. The login user where a login session set one (only a
    // privileged process can set it, and then only once), otherwise the real user.
    uint32_t user = 0;
    uint32_t realUser = 0;  // as read when the entry was added, or inherited (see ProcessUsers)
};

// What the capture knows of a process's users when it adds the process.
struct ProcessUsers {
    static constexpr uint32_t kNoLoginUser = 4294967295u;  // no login session set one

    // The real user read from the process's status (ProcessInfoCache::realUserOf); none when the
    // process had gone before the read. An exec keeps the real user and a child starts with its
    // parent's, so a missing one is taken from the process's earlier entry or from its parent's.
    std::optional<uint32_t> real;
    uint32_t login = kNoLoginUser;
    // The last resort, when neither the process nor its parent gives the real user: a
    // set-user-ID program's owner while it runs.
    uint32_t effective = 0;
};

// The process identity shared by every record: the pid in the high 32 bits, the low 32 bits of
// (nameHash xor (createTime << 8)) in the low ones.
constexpr uint64_t makeProcessKey(int64_t pid, uint64_t createTime, int64_t nameHash) {
    return (static_cast<uint64_t>(pid) << 32) |
           ((static_cast<uint64_t>(nameHash) ^ (createTime << 8)) & 0xffffffffULL);
}

// Threads: add and lookup from any thread; lookupAndTouch (and so the purge) from the capture event
// loop only.
class ProcessInfoCache : NonCopyable {
public:
    static constexpr int64_t kPurgePeriodSec = 3600;
    static constexpr int64_t kEndedKeepSec = 60;
    static constexpr uint64_t kLiveCheckEvery = 4;  // purges

    // What the entries of ended processes may hold between two hourly purges. Anyone who can run
    // programs ends processes at will, each with a path of their choosing, and the pid space may
    // reach millions: without a bound an hour of that is gigabytes. Past the bound entries go at
    // once, down to three quarters of it: those of the user who holds the most, earliest end
    // first, until that user holds no more than the next. So one user's runs take from their own
    // entries, and the processes that others ended stay while those others hold less. An entry
    // is charged its path and an estimate of the map's node around it, so the bound covers many
    // short paths (about 14,000 ended processes with paths of 20 bytes, a busy host's minute) as
    // well as long ones.
    static constexpr size_t kMaxEndedBytes = size_t{2} << 20;
    static constexpr size_t kEndedEntryOverheadBytes = 128;

    static ProcessInfoCache& instance();

    // `clock` gives the time of a touch (its monotonic reading, in whole seconds); `procDir` is
    // where the purge looks for live processes. Tests pass their own.
    explicit ProcessInfoCache(const Agent::Clock& clock, std::string procDir = "/proc");

    // Stores a fresh entry (never touched) for the pid, replacing any earlier one; returns its key.
    // The entry's user comes from `users` (see ProcessInfo::user); `parentPid` names the process
    // whose real user a child that had gone before its status was read takes.
    uint64_t add(int64_t pid, uint64_t createTime, int64_t nameHash, std::string_view exePath,
                 const ProcessUsers& users = {}, int64_t parentPid = 0);

    // The real user on the "Uid:" line of the process's status under procDir; none when it cannot
    // be read (the process has been reaped) or the line is not there.
    std::optional<uint32_t> realUserOf(int64_t pid) const;

    // The users of process `pid` (started at `createTime`) at its clone by `clonedBy`, or at an
    // exec (`clonedBy` 0), for add. The real user is the one known from the process's entry
    // before the exec, or from the process that cloned it, while the effective user equals it;
    // otherwise it is read (realUserOf).
    ProcessUsers usersOf(int64_t pid, uint64_t createTime, int64_t clonedBy, uint32_t login,
                         uint32_t effective) const;

    // A copy of the pid's entry, or an all-zero entry.
    ProcessInfo lookup(int64_t pid) const;

    // Like lookup, but marks a found entry as used now (the process has ended) and then lets the
    // periodic purge run; entries of ended processes past the bound go first. Called from the
    // capture event loop only.
    ProcessInfo lookupAndTouch(int64_t pid);

    // At most once an hour: drops entries touched more than a minute before `now`; every fourth
    // time (with `allowLiveCheck`) also marks untouched entries whose process is gone.
    void purge(int64_t now, bool allowLiveCheck);

    // Where the capture lost events it may have missed ends: marks as ended now the entries never
    // touched that were added for processes created before `createdBefore` (the events' clock)
    // and that `isGone` confirms have gone, and removes those ended more than kEndedKeepSec ago,
    // as a purge does but without waiting for its hour. `isGone` is asked without the lock.
    void sweepGone(uint64_t createdBefore, const std::function<bool(int64_t)>& isGone);

    // What the entry of an ended process counts against kMaxEndedBytes.
    static size_t endedCharge(const ProcessInfo& info) {
        return kEndedEntryOverheadBytes + info.exePath.size();
    }

    // Process ids of the numeric directories under procDir.
    static std::set<uint32_t> listLivePids(const std::string& procDir);

private:
    // Counts an entry that became ended (lastUse set) or stopped being one (replaced or removed).
    void noteEndedLocked(const ProcessInfo& info);
    void forgetEndedLocked(const ProcessInfo& info);
    // Removes the entries ended more than kEndedKeepSec before `now` and marks as ended now the
    // untouched ones that `gone` names.
    void sweepLocked(int64_t now, const std::function<bool(const ProcessInfo&)>& gone);
    // Past the bound, removes ended entries down to three quarters of it (see kMaxEndedBytes).
    void trimEndedLocked();
    std::optional<uint32_t> inheritedRealUserLocked(int64_t pid, uint64_t createTime,
                                                    int64_t parentPid) const;

    const Agent::Clock& clock_;
    const std::string procDir_;
    // guards entries_, endedBytes_, endedBytesByUser_, lastPurge_ and purgeCount_
    mutable std::shared_mutex lock_;
    std::unordered_map<int64_t, ProcessInfo> entries_;
    size_t endedBytes_ = 0;  // the charges of the entries whose lastUse is set
    std::unordered_map<uint32_t, size_t> endedBytesByUser_;  // the same, per user; no zeros
    int64_t lastPurge_ = 0;
    uint64_t purgeCount_ = 0;
};
