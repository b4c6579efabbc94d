#include "capture/process/capture_exec_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <libsinsp/sinsp.h>

#include "capture/publisher/param_roles.h"

namespace falco {

namespace {

// Every version of the execve and execveat entries, then returns, the library can emit, and the
// end of a process.
constexpr ppm_event_code kExecutions[] = {
    PPME_SYSCALL_EXECVE_8_E,  PPME_SYSCALL_EXECVE_13_E, PPME_SYSCALL_EXECVE_14_E,
    PPME_SYSCALL_EXECVE_15_E, PPME_SYSCALL_EXECVE_16_E, PPME_SYSCALL_EXECVE_17_E,
    PPME_SYSCALL_EXECVE_18_E, PPME_SYSCALL_EXECVE_19_E, PPME_SYSCALL_EXECVEAT_E};
constexpr ppm_event_code kExecutionReturns[] = {
    PPME_SYSCALL_EXECVE_8_X,  PPME_SYSCALL_EXECVE_13_X, PPME_SYSCALL_EXECVE_14_X,
    PPME_SYSCALL_EXECVE_15_X, PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_X,
    PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_X, PPME_SYSCALL_EXECVEAT_X};
// The returns of the calls that make a process or thread, in the layout the probes send them
// (fork never shares the map, so it is not read).
constexpr ppm_event_code kClones[] = {PPME_SYSCALL_CLONE_20_X, PPME_SYSCALL_CLONE3_X,
                                      PPME_SYSCALL_VFORK_20_X};
// Their parameters: the call's result, the process of the thread returning, its parent, and the
// clone flags.
constexpr uint32_t kCloneResult = 0;
constexpr uint32_t kClonePid = 4;
constexpr uint32_t kCloneParent = 5;
constexpr uint32_t kCloneFlags = 15;
// The memory map the returning task holds, as the kernel holds it (0 or absent: not told).
constexpr uint32_t kCloneMap = 21;
constexpr ppm_event_code kEnds[] = {PPME_PROCEXIT_E, PPME_PROCEXIT_1_E};
// The return of a prctl: only its entry and return exist, and only the return tells the option.
constexpr ppm_event_code kMemorySets[] = {PPME_SYSCALL_PRCTL_X};
constexpr int32_t kRoleResult = 0;
constexpr int32_t kRoleOption = 1;

// Whether a prctl's return is that of a PR_SET_MM that did not fail; one whose option or result
// cannot be read counts as one.
bool setMemoryMap(sinsp_evt* event) {
    const std::optional<uint32_t> option = roleParam<uint32_t>(event, kRoleOption);
    if (option && *option != PPM_PR_SET_MM) {
        return false;
    }
    const std::optional<int64_t> result = roleParam<int64_t>(event, kRoleResult);
    return !result || *result >= 0;
}

// The parameter at `position` when it has exactly sizeof(T) bytes.
template <typename T>
std::optional<T> paramAt(sinsp_evt* event, uint32_t position) {
    if (position >= event->get_num_params()) {
        return std::nullopt;
    }
    const sinsp_evt_param* param = event->get_param(position);
    if (param == nullptr || param->m_val == nullptr || param->m_len != sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    std::memcpy(&value, param->m_val, sizeof(T));
    return value;
}

uint64_t nsOf(clockid_t clock) {
    struct timespec time {};
    ::clock_gettime(clock, &time);
    return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<uint64_t>(time.tv_nsec);
}

}  // namespace

const std::shared_ptr<CaptureExecHistory>& CaptureExecHistory::instance() {
    static const std::shared_ptr<CaptureExecHistory> history =
        std::make_shared<CaptureExecHistory>(true);
    return history;
}

// The wall clock read first: the offset is then at or below the true one, so that the history's
// clock never runs ahead of the events' (an empty read would then claim events not yet read), only
// behind, which catchUp mends.
CaptureExecHistory::CaptureExecHistory(bool scanRunning)
    : bootOffsetNs_(nsOf(CLOCK_REALTIME) - nsOf(CLOCK_BOOTTIME)), scanRunning_(scanRunning) {}

namespace {

// kcmp(KCMP_VM) of two processes: 0 one map, 1 the first's orders before, 2 after; -1 on error.
int compareMaps(int64_t a, int64_t b) {
    return static_cast<int>(
        ::syscall(SYS_kcmp, static_cast<pid_t>(a), static_cast<pid_t>(b), KCMP_VM, 0UL, 0UL));
}

// Whether process `pid` of `proc` has a memory map: not a kernel thread, not ended.
bool hasMap(const std::string& proc, int64_t pid) {
    const std::string path = proc + "/" + std::to_string(pid) + "/statm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // Its size in pages, 0 without a map.
    return n > 0 && text[0] != '0';
}

// Sorts `pids` by their maps (a merge sort, which stays defined whatever kcmp answers).
void sortByMap(std::vector<int64_t>& pids, std::vector<int64_t>& scratch, size_t from, size_t to) {
    if (to - from < 2) {
        return;
    }
    const size_t middle = from + (to - from) / 2;
    sortByMap(pids, scratch, from, middle);
    sortByMap(pids, scratch, middle, to);
    size_t left = from;
    size_t right = middle;
    size_t out = from;
    while (left < middle && right < to) {
        scratch[out++] = compareMaps(pids[right], pids[left]) == 1 ? pids[right++] : pids[left++];
    }
    while (left < middle) {
        scratch[out++] = pids[left++];
    }
    while (right < to) {
        scratch[out++] = pids[right++];
    }
    std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(from),
              scratch.begin() + static_cast<std::ptrdiff_t>(to),
              pids.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace

std::vector<std::vector<int64_t>> CaptureExecHistory::runningMapSharers(
    const std::string& proc, std::vector<int64_t>* refused) {
    std::vector<int64_t> pids;
    if (DIR* dir = ::opendir(proc.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long long pid = std::strtoll(entry->d_name, &end, 10);
            if (pid > 0 && end != entry->d_name && *end == '\0' && hasMap(proc, pid)) {
                // One kcmp refuses (a security module's rule) cannot be ordered.
                if (compareMaps(pid, pid) == 0) {
                    pids.push_back(pid);
                } else if (refused != nullptr && hasMap(proc, pid)) {
                    refused->push_back(pid);
                }
            }
        }
        ::closedir(dir);
    }
    std::vector<int64_t> scratch(pids.size());
    sortByMap(pids, scratch, 0, pids.size());
    // The order holds where each neighbour was seen to order before the next while both held
    // their maps: a process alive once its two comparisons were made was alive throughout them.
    // One that ended meanwhile (its map gone) can have stood between two of one map: it is dropped
    // and its neighbours compared. checked[i]: pids[i - 1] and pids[i] were; same[i]: one map.
    std::vector<char> checked(pids.size(), 0);
    std::vector<char> same(pids.size(), 0);
    for (int pass = 0; pass < 16; ++pass) {
        std::vector<char> touched(pids.size(), 0);
        bool disordered = false;
        for (size_t i = 1; i < pids.size(); ++i) {
            if (checked[i] != 0) {
                continue;
            }
            const int order = compareMaps(pids[i - 1], pids[i]);
            touched[i - 1] = touched[i] = 1;
            checked[i] = order == 0 || order == 1 ? 1 : 0;
            same[i] = order == 0 ? 1 : 0;
            disordered = disordered || checked[i] == 0;
        }
        std::vector<int64_t> kept;
        std::vector<char> keptChecked;
        std::vector<char> keptSame;
        bool dropped = false;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (touched[i] != 0 && !hasMap(proc, pids[i])) {
                dropped = true;
                continue;
            }
            // A pair stands only where both were next to each other already.
            const bool neighbours = !kept.empty() && i > 0 && kept.back() == pids[i - 1];
            kept.push_back(pids[i]);
            keptChecked.push_back(neighbours ? checked[i] : 0);
            keptSame.push_back(neighbours ? same[i] : 0);
        }
        pids.swap(kept);
        checked.swap(keptChecked);
        same.swap(keptSame);
        if (dropped) {
            continue;
        }
        // The pairs were compared at different times: a process that executed (took a new map)
        // between the comparisons of its two pairs can have been found sharing the map of the one
        // before it but not that of the one after it, though those two share one. So each pair is
        // compared once more, and every process must still hold a map. A map only ever changes to
        // a new one, never back to an earlier one: a pair found of one map at both looks held it
        // throughout, also while its members were compared with their other neighbours.
        for (size_t i = 1; i < pids.size() && !disordered; ++i) {
            disordered = compareMaps(pids[i - 1], pids[i]) != (same[i] != 0 ? 0 : 1);
        }
        for (size_t i = 0; i < pids.size() && !disordered; ++i) {
            disordered = !hasMap(proc, pids[i]);
        }
        if (disordered) {
            // Two that hold their maps still are out of order, or a pair changed since it was
            // compared (one executed or ended meanwhile): again.
            scratch.resize(pids.size());
            sortByMap(pids, scratch, 0, pids.size());
            checked.assign(pids.size(), 0);
            same.assign(pids.size(), 0);
            continue;
        }
        std::vector<std::vector<int64_t>> groups;
        for (size_t i = 1; i < pids.size(); ++i) {
            if (same[i] == 0) {
                continue;
            }
            if (i == 1 || same[i - 1] == 0) {
                groups.push_back({pids[i - 1]});
            }
            groups.back().push_back(pids[i]);
        }
        return groups;
    }
    return pids.size() > 1 ? std::vector<std::vector<int64_t>>{pids}
                           : std::vector<std::vector<int64_t>>{};
}

void CaptureExecHistory::noteRunningSharers(const std::vector<std::vector<int64_t>>& groups,
                                            const std::vector<int64_t>& refused) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    for (const std::vector<int64_t>& group : groups) {
        for (size_t i = 1; i < group.size(); ++i) {
            joinMapLocked(group[0], group[i], 0);
        }
    }
    for (const int64_t pid : refused) {
        processes_[pid];
        noteUnknownSharerLocked(pid, 0);
    }
    forgetPastBound();
}

void CaptureExecHistory::scanRunningOnce() {
    if (scanRunning_) {
        scanRunning_ = false;
        std::vector<int64_t> refused;
        const std::vector<std::vector<int64_t>> groups = runningMapSharers("/proc", &refused);
        noteRunningSharers(groups, refused);
    }
}

std::vector<uint32_t> CaptureExecHistory::getEventKinds(uint8_t /*tier*/, bool useCache) {
    return kinds_.get(kTierHigh, useCache, [] {
        std::vector<uint32_t> kinds(kEventTypeCount, 0);
        setKinds(kinds, kExecutions, kKindExecution);
        setKinds(kinds, kEnds, kKindEnd);
        setKinds(kinds, kMemorySets, kKindMemorySet);
        setKinds(kinds, kClones, kKindClone);
        setKinds(kinds, kExecutionReturns, kKindExecutionReturn);
        return kinds;
    });
}

bool CaptureExecHistory::handleEvent(sinsp_evt* event) {
    scanRunningOnce();
    const uint32_t kind = kinds_.kindOf(event->get_type());
    // prctl is called often (threads name themselves): only a PR_SET_MM goes further.
    if (kind == 0 || (kind == kKindMemorySet && !setMemoryMap(event))) {
        return false;
    }
    if (kind == kKindClone) {
        handleClone(event);
        return true;
    }
    sinsp_threadinfo* thread = event->get_thread_info(false);
    const int64_t tid = event->get_tid();
    if (kind == kKindEnd) {
        // A process ends with its last thread; its leader's end is the one records name. It
        // leaves the map it shared only once no thread of it is left to change the map.
        if (thread != nullptr && thread->is_main_thread()) {
            const bool last = thread->m_tginfo == nullptr || thread->get_num_threads() == 0;
            noteEnd(thread->m_pid, event->get_ts(), last);
        }
        return true;
    }
    catchUp(event->get_ts());
    // Any thread may execute a program or set the memory map, which the whole process then runs
    // or shares; a thread the library does not know is noted under its own id, which is the
    // process's when it is the leader.
    const int64_t pid = thread != nullptr ? thread->m_pid : tid;
    noteExecution(tid, event->get_ts());
    if (pid != tid) {
        noteExecution(pid, event->get_ts());
    }
    if (kind == kKindMemorySet) {
        noteMapSharers(tid, event->get_ts());
        if (pid != tid) {
            noteMapSharers(pid, event->get_ts());
        }
    } else if (kind == kKindExecutionReturn && paramAt<int64_t>(event, 0).value_or(-1) == 0) {
        // The new program runs in a map of its own.
        std::lock_guard<std::mutex> lock(processesMutex_);
        leaveMapLocked(pid, event->get_ts(), true);
        if (pid != tid) {
            leaveMapLocked(tid, event->get_ts(), true);
        }
    }
    return true;
}

void CaptureExecHistory::handleClone(sinsp_evt* event) {
    const int64_t result = paramAt<int64_t>(event, kCloneResult).value_or(-1);
    const uint64_t map = paramAt<uint64_t>(event, kCloneMap).value_or(0);
    if (result >= 0 && map != 0) {
        // The kernel's own word on the map outweighs the flags: clone3 takes them from the
        // caller's memory, which the caller or a child sharing it may rewrite before the return
        // is read. Each side of every clone tells the map it holds; those holding one share it.
        const uint64_t time = event->get_ts();
        catchUp(time);
        const int64_t tid = event->get_tid();
        const int64_t taskPid = paramAt<int64_t>(event, kClonePid).value_or(tid);
        // A new thread's return: its process's map, which the process's own returns tell.
        if (result == 0 && taskPid != tid) {
            return;
        }
        const int64_t pid = result > 0 ? taskPid : tid;
        std::lock_guard<std::mutex> lock(processesMutex_);
        if (result == 0) {
            Process& process = processes_[pid];
            process.bornAt = time;
            process.endedAt = 0;
        }
        holdMapLocked(pid, map, time, result == 0);
        if (result > 0) {
            // A child may have let the map go (it executed or ended) before its caller's return
            // was read, as a vfork child always has: what it did in the map counts for the map.
            // The result names it only where the caller is in the first pid namespace; a process
            // it names by chance that held this very map shared it all the same.
            const auto child = processes_.find(result);
            if (child != processes_.end() && child->first != pid && !child->second.mapHeld &&
                child->second.map == map) {
                noteSinceBirthLocked(pid, result, child->second);
            }
        }
        forgetPastBound();
        return;
    }
    const uint32_t flags = paramAt<uint32_t>(event, kCloneFlags).value_or(0);
    // vfork's event carries no clone flags of the call: it always shares the map.
    const bool vfork = event->get_type() == PPME_SYSCALL_VFORK_20_X;
    if (result < 0 ||
        !(vfork || ((flags & PPM_CL_CLONE_VM) != 0 && (flags & PPM_CL_CLONE_THREAD) == 0))) {
        return;
    }
    const uint64_t time = event->get_ts();
    catchUp(time);
    if (result > 0) {
        // The caller's return: the result is the child's id in the caller's pid namespace, the
        // capture's own only when the caller is in the first one.
        const int64_t caller = paramAt<int64_t>(event, kClonePid).value_or(event->get_tid());
        if ((flags & PPM_CL_CHILD_IN_PIDNS) == 0) {
            joinMap(caller, result, time);
        } else if ((flags & PPM_CL_CLONE_PARENT) != 0) {
            // Its child names another parent, and this one's id cannot be read here.
            noteUnknownSharer(caller, time);
        }
        return;
    }
    // The child's own return, its first event: it names the thread that made it as its parent,
    // unless CLONE_PARENT gave it its caller's (the caller's return joins those).
    const int64_t child = event->get_tid();
    if (paramAt<int64_t>(event, kClonePid).value_or(child) != child) {
        return;
    }
    std::lock_guard<std::mutex> lock(processesMutex_);
    Process& process = processes_[child];
    process.bornAt = time;
    process.endedAt = 0;
    if ((flags & PPM_CL_CLONE_PARENT) != 0) {
        forgetPastBound();
        return;
    }
    // The parent named is the thread that made it; its process is the one that shares the map.
    int64_t parent = paramAt<int64_t>(event, kCloneParent).value_or(0);
    sinsp_threadinfo* thread = event->get_thread_info(false);
    sinsp_threadinfo* parentThread = thread != nullptr ? thread->get_parent_thread() : nullptr;
    if (parentThread != nullptr && parentThread->m_tid == parent) {
        parent = parentThread->m_pid;
    }
    if (parent > 0) {
        joinMapLocked(parent, child, time);
    }
    forgetPastBound();
}

void CaptureExecHistory::holdMapLocked(int64_t pid, uint64_t map, uint64_t time, bool born) {
    Process& process = processes_[pid];
    if (process.mapHeld && process.map != map) {
        // A process changes its map only by an exec; one not seen leaves the old map all the same.
        leaveMapLocked(pid, time, false);
    }
    process.map = map;
    process.mapHeld = true;
    const auto [holder, added] = mapHolders_.try_emplace(map, pid);
    if (added || holder->second == pid) {
        return;
    }
    const auto other = processes_.find(holder->second);
    if (other == processes_.end() || !other->second.mapHeld || other->second.map != map) {
        holder->second = pid;  // it left the map without the table knowing
        return;
    }
    // A holder whose end or exec is yet to be read may have let the map go and the kernel given
    // the address to this one: they are grouped until that is read, which counts more, not less.
    if (born) {
        joinMapLocked(holder->second, pid, time, true);
    } else {
        joinMapLocked(pid, holder->second, time, true);
    }
}

void CaptureExecHistory::releaseMapLocked(int64_t pid, Process& process) {
    if (!process.mapHeld) {
        return;
    }
    const auto holder = mapHolders_.find(process.map);
    if (holder != mapHolders_.end() && holder->second == pid) {
        // Another member of its group may hold the map still, and answers for it from now on.
        int64_t next = 0;
        const auto group =
            process.mapGroup != 0 ? mapGroups_.find(process.mapGroup) : mapGroups_.end();
        if (group != mapGroups_.end()) {
            for (const int64_t member : group->second) {
                const auto found = processes_.find(member);
                if (member != pid && found != processes_.end() && found->second.mapHeld &&
                    found->second.map == process.map) {
                    next = member;
                    break;
                }
            }
        }
        if (next != 0) {
            holder->second = next;
        } else {
            mapHolders_.erase(holder);
        }
    }
    process.mapHeld = false;
}

void CaptureExecHistory::joinMap(int64_t caller, int64_t child, uint64_t time) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    joinMapLocked(caller, child, time);
    forgetPastBound();
}

void CaptureExecHistory::joinMapLocked(int64_t caller, int64_t child, uint64_t time, bool holdsIt) {
    if (caller == child) {
        return;
    }
    Process& joining = processes_[child];
    Process& process = processes_[caller];
    // What the child did in the map before this return was read counts for the map now: its own
    // return comes before any call of its, so what it noted since is its own.
    // A child that executed since has a map of its own, unless the kernel told it holds this one.
    const bool ownMap = !holdsIt && joining.ownMapAt != 0 && joining.ownMapAt >= joining.bornAt;
    if (ownMap) {
        noteSinceBirthLocked(caller, child, joining);
        return;
    }
    if (process.mapGroup == 0) {
        process.mapGroup = nextMapGroup_++;
        std::vector<int64_t>& members = mapGroups_[process.mapGroup];
        process.slot = static_cast<uint32_t>(members.size());
        members.push_back(caller);
    }
    if (joining.mapGroup != process.mapGroup) {
        // The child joins the caller's group; members of another group it was in come along.
        std::vector<int64_t> moving;
        if (joining.mapGroup != 0) {
            const auto from = mapGroups_.find(joining.mapGroup);
            if (from != mapGroups_.end()) {
                moving = std::move(from->second);
                mapGroups_.erase(from);
            }
        } else {
            moving.push_back(child);
        }
        std::vector<int64_t>& members = mapGroups_[process.mapGroup];
        for (const int64_t pid : moving) {
            const auto found = processes_.find(pid);
            if (found != processes_.end()) {
                found->second.mapGroup = process.mapGroup;
                found->second.slot = static_cast<uint32_t>(members.size());
                members.push_back(pid);
            }
        }
    }
    noteSinceBirthLocked(caller, child, joining);
    // A sharer the history cannot name, of either, is one of the whole group's.
    const auto openFrom = [](const Process& of) {
        return of.unknownTo == kNever ? of.unknownFrom : kNever;
    };
    const uint64_t unknownFrom = std::min(openFrom(process), openFrom(joining));
    if (unknownFrom != kNever) {
        noteUnknownSharerLocked(caller, std::max(unknownFrom, time));
    }
}

void CaptureExecHistory::noteSinceBirthLocked(int64_t caller, int64_t child,
                                              const Process& process) {
    for (uint8_t i = 0; i < process.kept; ++i) {
        if (process.executions[i] >= process.bornAt) {
            noteGroupLocked(caller, process.executions[i], child);
        }
    }
}

void CaptureExecHistory::noteGroupLocked(int64_t pid, uint64_t time, int64_t except) {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return;
    }
    if (pid != except) {
        found->second.note(time);
    }
    if (found->second.mapGroup == 0) {
        return;
    }
    const auto group = mapGroups_.find(found->second.mapGroup);
    if (group == mapGroups_.end()) {
        return;
    }
    for (const int64_t member : group->second) {
        const auto sharer = processes_.find(member);
        if (sharer != processes_.end() && member != pid && member != except) {
            sharer->second.note(time);
        }
    }
}

void CaptureExecHistory::noteMapSharers(int64_t pid, uint64_t time) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    noteGroupLocked(pid, time, pid);
}

void CaptureExecHistory::noteUnknownSharer(int64_t pid, uint64_t time) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    processes_[pid].endedAt = 0;
    noteUnknownSharerLocked(pid, time);
    forgetPastBound();
}

void CaptureExecHistory::noteUnknownSharerLocked(int64_t pid, uint64_t time) {
    const auto mark = [time](Process& process) {
        if (process.unknownFrom == kNever || process.unknownTo != kNever) {
            process.unknownFrom = std::min(process.unknownFrom, time);
            process.unknownTo = kNever;
        }
    };
    const auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return;
    }
    Process& process = found->second;
    mark(process);
    if (process.mapGroup == 0) {
        return;
    }
    const auto group = mapGroups_.find(process.mapGroup);
    if (group != mapGroups_.end()) {
        for (const int64_t member : group->second) {
            const auto sharer = processes_.find(member);
            if (sharer != processes_.end()) {
                mark(sharer->second);
            }
        }
    }
}

void CaptureExecHistory::leaveMapLocked(int64_t pid, uint64_t time, bool executed) {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return;
    }
    Process& process = found->second;
    if (executed) {
        process.ownMapAt = time;
    }
    if (process.unknownFrom != kNever && process.unknownTo == kNever) {
        process.unknownTo = time;
    }
    dropFromGroupLocked(pid, process);
}

void CaptureExecHistory::forgetSharerLocked(int64_t pid, Process& process, uint64_t time) {
    // The table of holders is held to the bound with the processes.
    releaseMapLocked(pid, process);
    if (process.mapGroup == 0) {
        return;
    }
    // The others may share the map with it still, and the history no longer knows its calls.
    int64_t other = pid;
    const auto members = mapGroups_.find(process.mapGroup);
    if (members != mapGroups_.end()) {
        for (const int64_t member : members->second) {
            if (member != pid) {
                other = member;
                break;
            }
        }
    }
    dropFromGroupLocked(pid, process);
    if (other != pid) {
        noteUnknownSharerLocked(other, time);  // and so its whole group
    }
}

void CaptureExecHistory::dropFromGroupLocked(int64_t pid, Process& process) {
    releaseMapLocked(pid, process);
    if (process.mapGroup == 0) {
        return;
    }
    const auto group = mapGroups_.find(process.mapGroup);
    process.mapGroup = 0;
    if (group == mapGroups_.end()) {
        return;
    }
    std::vector<int64_t>& members = group->second;
    // Swapped with the last: a leave costs the same in a group of any size.
    if (process.slot < members.size() && members[process.slot] == pid) {
        const int64_t last = members.back();
        members[process.slot] = last;
        const auto moved = processes_.find(last);
        if (moved != processes_.end()) {
            moved->second.slot = process.slot;
        }
        members.pop_back();
    }
    if (members.size() <= 1) {
        for (const int64_t member : members) {
            const auto left = processes_.find(member);
            if (left != processes_.end()) {
                left->second.mapGroup = 0;
            }
        }
        mapGroups_.erase(group);
    }
}

void CaptureExecHistory::Process::note(uint64_t time) {
    if (kept == kExecutionsKept) {
        if (time <= executions[0]) {
            earlierLetGo = true;
            return;
        }
        std::copy(executions + 1, executions + kExecutionsKept, executions);
        --kept;
        earlierLetGo = true;
    }
    // The loop reads events in their order, so a time lands at the end but for a tie.
    size_t at = kept;
    while (at > 0 && executions[at - 1] > time) {
        executions[at] = executions[at - 1];
        --at;
    }
    executions[at] = time;
    ++kept;
}

bool CaptureExecHistory::Process::executedBetween(uint64_t since, uint64_t until) const {
    if (unknownFrom != kNever && until > unknownFrom && since < unknownTo) {
        return true;
    }
    if (kept == 0) {
        return false;
    }
    if (earlierLetGo && executions[0] > since) {
        return true;
    }
    for (size_t i = 0; i < kept; ++i) {
        if (executions[i] > since && executions[i] <= until) {
            return true;
        }
    }
    return false;
}

void CaptureExecHistory::noteExecution(int64_t pid, uint64_t time) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    Process& process = processes_[pid];
    process.note(time);
    process.endedAt = 0;
    forgetEndedBefore(time);
    forgetPastBound();
}

void CaptureExecHistory::noteEnd(int64_t pid, uint64_t time, bool lastThread) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    const auto found = processes_.find(pid);
    if (found != processes_.end()) {
        found->second.endedAt = time;
        ended_.emplace_back(time, pid);
        if (lastThread) {
            leaveMapLocked(pid, time, false);
        }
    }
    forgetEndedBefore(time);
    forgetPastBound();
}

void CaptureExecHistory::endGone(const std::function<bool(int64_t)>& isGone, uint64_t time) {
    std::vector<std::pair<int64_t, uint64_t>> running;  // (pid, bornAt)
    {
        std::lock_guard<std::mutex> lock(processesMutex_);
        for (const auto& [pid, process] : processes_) {
            if (process.endedAt == 0) {
                running.emplace_back(pid, process.bornAt);
            }
        }
    }
    std::vector<std::pair<int64_t, uint64_t>> gone;
    for (const auto& entry : running) {
        if (isGone(entry.first)) {
            gone.push_back(entry);
        }
    }
    std::lock_guard<std::mutex> lock(processesMutex_);
    for (const auto& [pid, bornAt] : gone) {
        const auto found = processes_.find(pid);
        // One born since the look is another process of the same id.
        if (found == processes_.end() || found->second.endedAt != 0 ||
            found->second.bornAt != bornAt) {
            continue;
        }
        found->second.endedAt = time;
        ended_.emplace_back(time, pid);
    }
    forgetPastBound();
}

void CaptureExecHistory::forgetEndedBefore(uint64_t time) {
    while (!ended_.empty() && ended_.front().first + kEndedKeptNs < time) {
        popEnded(false);
    }
}

void CaptureExecHistory::popEnded(bool lostNews) {
    const auto found = processes_.find(ended_.front().second);
    // A process of the same pid that executed since is another one, kept.
    if (found != processes_.end() && found->second.endedAt == ended_.front().first) {
        if (lostNews) {
            forgottenThrough_ = std::max(forgottenThrough_, found->second.latestExecution());
        }
        // Its leader ended, but a thread of it may still change the map it shared.
        forgetSharerLocked(found->first, found->second, ended_.front().first);
        processes_.erase(found);
    }
    ended_.pop_front();
}

void CaptureExecHistory::forgetPastBound() {
    // The ends of processes whose pid executed again stay queued until their time: they too are
    // held to the bound.
    if (processes_.size() <= kMaxProcesses && ended_.size() <= kMaxProcesses) {
        return;
    }
    const size_t keep = kMaxProcesses / 4 * 3;
    while (!ended_.empty() && (processes_.size() > keep || ended_.size() > keep)) {
        popEnded(true);
    }
    if (processes_.size() <= keep) {
        return;
    }
    // Running processes whose end was not seen: those that executed earliest go.
    std::vector<uint64_t> executions;
    executions.reserve(processes_.size());
    for (const auto& entry : processes_) {
        executions.push_back(entry.second.latestExecution());
    }
    const auto cut = executions.begin() + static_cast<std::ptrdiff_t>(processes_.size() - keep - 1);
    std::nth_element(executions.begin(), cut, executions.end());
    const uint64_t through = *cut;
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (it->second.latestExecution() > through) {
            ++it;
            continue;
        }
        forgetSharerLocked(it->first, it->second, through);
        it = processes_.erase(it);
    }
    forgottenThrough_ = std::max(forgottenThrough_, through);
}

uint64_t CaptureExecHistory::now() const {
    return nsOf(CLOCK_BOOTTIME) + bootOffsetNs_ + clockLeadNs_.load();
}

void CaptureExecHistory::catchUp(uint64_t stamp) {
    // An event is read after the kernel stamped it: its stamp is at most the events' clock now.
    const uint64_t clock = nsOf(CLOCK_BOOTTIME) + bootOffsetNs_;
    if (stamp > clock + clockLeadNs_.load()) {
        clockLeadNs_.store(stamp - clock);
    }
}

void CaptureExecHistory::readThrough(uint64_t time) {
    scanRunningOnce();
    eventsThrough_ = std::max(eventsThrough_, time);
    advance();
}

void CaptureExecHistory::dropsCountedThrough(uint64_t time) {
    countedThrough_ = std::max(countedThrough_, time);
    advance();
}

void CaptureExecHistory::advance() {
    const uint64_t time = std::min(eventsThrough_, countedThrough_);
    if (time <= kCommitMarginNs) {
        return;
    }
    const uint64_t through = time - kCommitMarginNs;
    if (through <= readThrough_.load(std::memory_order_relaxed)) {
        return;
    }
    // Stored before the time awaited is read, which a waiter registers before it looks again:
    // either the waiter sees this time, or it is notified. Those woken that wait for more
    // register again.
    readThrough_.store(through);
    if (through >= awaited_.load()) {
        std::lock_guard<std::mutex> lock(progressMutex_);
        awaited_.store(kNoneAwaited);
        progressed_.notify_all();
    }
    // Ended processes go in time even when no process executes or ends after them: entries made
    // throughout a burst would otherwise keep the heap it took.
    if (through >= nextForgetAt_) {
        nextForgetAt_ = through + kForgetEveryNs;
        std::lock_guard<std::mutex> lock(processesMutex_);
        forgetEndedBefore(through);
    }
}

bool CaptureExecHistory::waitForRead(uint64_t until, std::chrono::milliseconds wait) {
    // A look that does not wait registers nothing: the event loop would otherwise wake a waiter
    // that is not there.
    if (readThrough_.load() >= until || wait <= std::chrono::milliseconds::zero()) {
        return readThrough_.load() >= until;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(progressMutex_);
    for (;;) {
        uint64_t awaited = awaited_.load();
        while (until < awaited && !awaited_.compare_exchange_weak(awaited, until)) {
        }
        if (readThrough_.load() >= until) {
            return true;
        }
        if (progressed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return readThrough_.load() >= until;
        }
    }
}

void CaptureExecHistory::eventsLost(uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    // Kept in order and apart: a span that meets others takes them in.
    auto at = std::lower_bound(lostSpans_.begin(), lostSpans_.end(), from,
                               [](const std::pair<uint64_t, uint64_t>& span, uint64_t time) {
                                   return span.second < time;
                               });
    auto end = at;
    while (end != lostSpans_.end() && end->first <= to) {
        from = std::min(from, end->first);
        to = std::max(to, end->second);
        ++end;
    }
    at = lostSpans_.erase(at, end);
    lostSpans_.insert(at, {from, to});
    if (lostSpans_.size() > kLostSpansKept) {
        lostSpans_[1].first = lostSpans_[0].first;
        lostSpans_.erase(lostSpans_.begin());
    }
}

bool CaptureExecHistory::executedSince(int64_t pid, uint64_t since, uint64_t until) const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    for (const auto& [from, to] : lostSpans_) {
        if (to > since && from <= until) {
            return true;
        }
    }
    const auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return forgottenThrough_ > since;
    }
    return found->second.executedBetween(since, until);
}

size_t CaptureExecHistory::processesKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    return processes_.size();
}

size_t CaptureExecHistory::mapHoldersKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    return mapHolders_.size();
}

size_t CaptureExecHistory::mapSharersKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    size_t sharers = 0;
    for (const auto& group : mapGroups_) {
        sharers += group.second.size();
    }
    return sharers;
}

size_t CaptureExecHistory::mapGroupsKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    return mapGroups_.size();
}

size_t CaptureExecHistory::endsKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    return ended_.size();
}

}  // namespace falco
