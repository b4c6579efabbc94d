/*
 * Picks out interpreter runs and keeps, under one mutex, the processes watched after them. watch
 * adds or restarts an entry keyed by pid and makes room when the table is full. shouldReportOpen
 * spends one of an entry's opens and drops the entry once its window or its opens run out, while
 * expire and clear drop entries on request. hasEntries_ is refreshed after each change, so opens
 * that arrive while nothing is watched skip the lock.
 */
#include "capture/process/interpreter_file_watcher.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/process/earliest_first.h"
#include "capture/process/interpreter_file_watcher_impl.h"
#include "shared/string_utils.h"

namespace falco {
namespace special {

namespace {

// Matched exactly against the last path component; std::less<> lets a string_view be looked up as
// it is.
const std::set<std::string, std::less<>> kShellNames{"bash", "sh", "dash", "rbash", "pwsh"};

bool isVersionText(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    return true;
}

// What may follow "python" or "perl": nothing, a version (3.11), or a version with a platform
// triplet (3.8-x86_64-linux-gnu).
bool isVersionSuffix(std::string_view rest) {
    if (rest.empty()) {
        return true;
    }
    const auto parts = Agent::split(rest, "-", false, 2);
    if (parts.empty()) {
        return false;
    }
    if (parts.size() == 1) {
        return isVersionText(parts[0]);
    }
    // The second part must be over six characters long and hold "-linux-": "3.8-x86_64-linux-gnu"
    // passes, "3.8-gnu" does not.
    return !parts[0].empty() && parts[1].size() > 6 &&
           parts[1].find("-linux-") != std::string_view::npos && isVersionText(parts[0]);
}

// Opens under these never name a script worth reporting; /dev/shm is the exception.
bool isSystemPath(const std::string& path) {
    if (path.size() <= 3) {
        return false;
    }
    // Matches any path that starts with these four characters, "/lib64/..." included.
    if (Agent::startsWith(path, "/lib")) {
        return true;
    }
    if (path.size() == 4) {
        return false;
    }
    if (Agent::startsWith(path, "/dev/")) {
        return !Agent::startsWith(path, "/dev/shm");
    }
    return Agent::startsWith(path, "/etc/") || Agent::startsWith(path, "/usr/");
}

}  // namespace

ProcessFileWatcher& ProcessFileWatcher::instance() {
    static ProcessFileWatcherImpl watcher;
    return watcher;
}

// Only the name after the last slash counts: "/usr/bin/python3.11" leaves the suffix "3.11", which
// passes, while "pythonw" fails on "w".
bool ProcessFileWatcher::isInterpreter(const std::string& exePath) {
    const size_t slash = exePath.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(exePath)
                                      : std::string_view(exePath).substr(slash + 1);
    if (kShellNames.count(name) != 0) {
        return true;
    }
    if (Agent::startsWith(name, "python")) {
        return isVersionSuffix(name.substr(6));
    }
    if (Agent::startsWith(name, "perl")) {
        return isVersionSuffix(name.substr(4));
    }
    return false;
}

// args[0], the program, is skipped: {"bash","-e","run.sh"} gives true, {"sh","-c","echo hi"} gives
// false, and a list of options alone gives false.
bool ProcessFileWatcher::hasScriptArgument(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            return true;
        }
        if (arg == "-c") {
            return false;
        }
    }
    return false;
}

void ProcessFileWatcherImpl::removeExpiredLocked(uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second->startTime > kWatchWindowNs) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void ProcessFileWatcherImpl::trimLocked(uint64_t now) {
    removeExpiredLocked(now);
    // 1024 / 4 * 3 is 768, so a full table of 1024 unexpired entries loses its 256 earliest
    // starters. Every entry has a time, so the sorted key list spans the whole table and the
    // indexes below `drop` stay in range.
    const size_t target = kMaxWatched / 4 * 3;
    if (entries_.size() <= target) {
        return;
    }
    const std::vector<int64_t> earliest =
        Agent::keysEarliestFirst(entries_, [](const std::shared_ptr<InterpState>& state) {
            return std::optional<uint64_t>(state->startTime);
        });
    const size_t drop = entries_.size() - target;
    for (size_t i = 0; i < drop; ++i) {
        entries_.erase(earliest[i]);
    }
}

void ProcessFileWatcherImpl::watch(uint64_t startTime, int64_t pid, const std::string& exePath) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t calls = watchCalls_++;
    // The purge runs when the count taken before incrementing is a multiple of 200, with startTime
    // used as the current time.
    if (calls % kPurgeEveryWatchCalls == 0) {
        removeExpiredLocked(startTime);
    }
    // Only a new pid trims the table; a restart replaces its own entry, which resets its opens to
    // five.
    if (entries_.size() >= kMaxWatched && entries_.count(pid) == 0) {
        trimLocked(startTime);
    }
    auto state = std::make_shared<InterpState>();
    state->startTime = startTime;
    state->pid = pid;
    state->name = exePath;
    entries_[pid] = std::move(state);
    updateHasEntriesLocked();
}

bool ProcessFileWatcherImpl::shouldReportOpen(uint64_t time, int64_t pid, const std::string& path) {
    // Pairs with the release store in updateHasEntriesLocked, so an empty table costs no lock.
    if (!hasEntries_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find(pid);
    if (found == entries_.end()) {
        return false;
    }
    if (time - found->second->startTime > kWatchWindowNs) {
        entries_.erase(found);
        updateHasEntriesLocked();
        return false;
    }
    // Refused without spending one of the process's opens.
    if (isSystemPath(path)) {
        return false;
    }
    // Counting down from five, the fifth reported open still returns true and removes the entry.
    if (--found->second->remainingOpens <= 0) {
        entries_.erase(found);
        updateHasEntriesLocked();
    }
    return true;
}

void ProcessFileWatcherImpl::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    updateHasEntriesLocked();
}

size_t ProcessFileWatcherImpl::expire(uint64_t now, size_t& before) {
    std::lock_guard<std::mutex> guard(lock_);
    before = entries_.size();
    removeExpiredLocked(now);
    updateHasEntriesLocked();
    return entries_.size();
}

}  // namespace special
}  // namespace falco
