#include "capture/process/capture_exec_history.h"

#include <time.h>

#include <algorithm>
#include <optional>

#include <libsinsp/sinsp.h>

#include "capture/publisher/param_roles.h"

namespace falco {

namespace {

// Every version of the execve and execveat entries and returns the library can emit, and the end
// of a process.
constexpr ppm_event_code kExecutions[] = {
    PPME_SYSCALL_EXECVE_8_E,  PPME_SYSCALL_EXECVE_8_X,  PPME_SYSCALL_EXECVE_13_E,
    PPME_SYSCALL_EXECVE_13_X, PPME_SYSCALL_EXECVE_14_E, PPME_SYSCALL_EXECVE_14_X,
    PPME_SYSCALL_EXECVE_15_E, PPME_SYSCALL_EXECVE_15_X, PPME_SYSCALL_EXECVE_16_E,
    PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_E, PPME_SYSCALL_EXECVE_17_X,
    PPME_SYSCALL_EXECVE_18_E, PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_E,
    PPME_SYSCALL_EXECVE_19_X, PPME_SYSCALL_EXECVEAT_E,  PPME_SYSCALL_EXECVEAT_X};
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

// Whether `leader`, a process's main thread, shares its parent's memory map, and so its link to its
// executable: made with CLONE_VM (vfork, or clone by hand) and not having executed since (an
// execution gives it a map of its own, and the library forgets the flags then).
bool sharesParentsMap(const sinsp_threadinfo& leader) {
    return (leader.m_flags & PPM_CL_CLONE_VM) != 0;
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
        std::make_shared<CaptureExecHistory>();
    return history;
}

// The wall clock read first: the offset is then at or below the true one, so that the history's
// clock never runs ahead of the events' (an empty read would then claim events not yet read), only
// behind, which catchUp mends.
CaptureExecHistory::CaptureExecHistory()
    : bootOffsetNs_(nsOf(CLOCK_REALTIME) - nsOf(CLOCK_BOOTTIME)) {}

std::vector<uint32_t> CaptureExecHistory::getEventKinds(uint8_t /*tier*/, bool useCache) {
    return kinds_.get(kTierHigh, useCache, [] {
        std::vector<uint32_t> kinds(kEventTypeCount, 0);
        setKinds(kinds, kExecutions, kKindExecution);
        setKinds(kinds, kEnds, kKindEnd);
        setKinds(kinds, kMemorySets, kKindMemorySet);
        return kinds;
    });
}

bool CaptureExecHistory::handleEvent(sinsp_evt* event) {
    const uint32_t kind = kinds_.kindOf(event->get_type());
    // prctl is called often (threads name themselves): only a PR_SET_MM goes further.
    if (kind == 0 || (kind == kKindMemorySet && !setMemoryMap(event))) {
        return false;
    }
    sinsp_threadinfo* thread = event->get_thread_info(false);
    const int64_t tid = event->get_tid();
    if (kind == kKindEnd) {
        // A process ends with its last thread; its leader's end is the one records name.
        if (thread != nullptr && thread->is_main_thread()) {
            noteEnd(thread->m_pid, event->get_ts());
        }
        return true;
    }
    catchUp(event->get_ts());
    // Any thread may execute a program or set the memory map, which the whole process then runs
    // or shares; a thread the library does not know is noted under its own id, which is the
    // process's when it is the leader.
    noteExecution(tid, event->get_ts());
    if (thread != nullptr && thread->m_pid != tid) {
        noteExecution(thread->m_pid, event->get_ts());
    }
    if (kind == kKindMemorySet && thread != nullptr) {
        noteMapSharers(*thread, event->get_ts());
    }
    return true;
}

void CaptureExecHistory::noteMapSharers(sinsp_threadinfo& thread, uint64_t time) {
    // Up to the process whose map the others share, then down through every process made from it
    // that shares it still.
    sinsp_threadinfo* owner = thread.get_main_thread();
    for (size_t up = 0; owner != nullptr && sharesParentsMap(*owner) && up < kSharersNoted; ++up) {
        sinsp_threadinfo* parent = owner->get_parent_thread();
        owner = parent != nullptr ? parent->get_main_thread() : nullptr;
    }
    if (owner == nullptr) {
        return;
    }
    std::vector<sinsp_threadinfo*> pending{owner};
    size_t noted = 0;
    const auto takeChildren = [&pending](sinsp_threadinfo& of) {
        for (const std::weak_ptr<sinsp_threadinfo>& weak : of.m_children) {
            const std::shared_ptr<sinsp_threadinfo> child = weak.lock();
            if (child != nullptr && child->is_main_thread() && sharesParentsMap(*child) &&
                pending.size() < kSharersNoted) {
                pending.push_back(child.get());
            }
        }
    };
    while (!pending.empty() && noted < kSharersNoted) {
        sinsp_threadinfo* process = pending.back();
        pending.pop_back();
        if (process->m_pid != thread.m_pid) {
            noteExecution(process->m_pid, time);
        }
        ++noted;
        // A child hangs under the thread that made it.
        if (process->m_tginfo == nullptr) {
            takeChildren(*process);
            continue;
        }
        for (const std::weak_ptr<sinsp_threadinfo>& weak : process->m_tginfo->get_thread_list()) {
            if (const std::shared_ptr<sinsp_threadinfo> member = weak.lock()) {
                takeChildren(*member);
            }
        }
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

void CaptureExecHistory::noteEnd(int64_t pid, uint64_t time) {
    std::lock_guard<std::mutex> lock(processesMutex_);
    const auto found = processes_.find(pid);
    if (found != processes_.end()) {
        found->second.endedAt = time;
        ended_.emplace_back(time, pid);
    }
    forgetEndedBefore(time);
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
        it = it->second.latestExecution() <= through ? processes_.erase(it) : std::next(it);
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

bool CaptureExecHistory::executedSince(int64_t pid, uint64_t since, uint64_t until) const {
    std::lock_guard<std::mutex> lock(processesMutex_);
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

size_t CaptureExecHistory::endsKept() const {
    std::lock_guard<std::mutex> lock(processesMutex_);
    return ended_.size();
}

}  // namespace falco
