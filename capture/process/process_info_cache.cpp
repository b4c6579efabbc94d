#include "capture/process/process_info_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/process/earliest_first.h"
#include "core/logging/log.h"
#include "shared/clock.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Process, 0x7652};

using Agent::kNsPerSecond;

}  // namespace

ProcessInfoCache& ProcessInfoCache::instance() {
    static ProcessInfoCache cache(Agent::Clock::system());
    return cache;
}

ProcessInfoCache::ProcessInfoCache(const Agent::Clock& clock, std::string procDir)
    : clock_(clock), procDir_(std::move(procDir)) {
    entries_.max_load_factor(1.0f);
}

uint64_t ProcessInfoCache::add(int64_t pid, uint64_t createTime, int64_t nameHash,
                               std::string_view exePath, const ProcessUsers& users,
                               int64_t parentPid) {
    ProcessInfo info;
    info.pid = pid;
    info.createTime = createTime;
    info.processKey = makeProcessKey(pid, createTime, nameHash);
    info.nameHash = nameHash;
    info.exePath.assign(exePath.data(), exePath.size());
    const uint64_t key = info.processKey;

    std::unique_lock<std::shared_mutex> guard(lock_);
    ProcessInfo& slot = entries_[pid];
    if (slot.lastUse != 0) {
        forgetEndedLocked(slot);
    }
    std::optional<uint32_t> real = users.real;
    if (!real) {
        real = inheritedRealUserLocked(pid, createTime, parentPid);
    }
    info.realUser = real.value_or(users.effective);
    info.user = users.login != ProcessUsers::kNoLoginUser ? users.login : info.realUser;
    slot = std::move(info);
    return key;
}

ProcessUsers ProcessInfoCache::usersOf(int64_t pid, uint64_t createTime, int64_t clonedBy,
                                       uint32_t login, uint32_t effective) const {
    ProcessUsers users;
    users.login = login;
    users.effective = effective;
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        users.real = inheritedRealUserLocked(pid, createTime, clonedBy);
    }
    // Reading the status costs the capture loop an open, a read and a close per clone and exec
    // (and the capture their events). A process's real user is the one it was cloned with, kept
    // by its execs: it moves through a set-user-ID program, which changes the effective user too,
    // or through a call that sets the users. So while the effective user is still the one known
    // as real, that one stands: a real user moved away from an unchanged effective one takes a
    // privileged process, or a set-user-ID program's own call, and the entry is then charged to
    // the user who was real before, as if nothing had moved.
    if (!users.real || *users.real != effective) {
        users.real = realUserOf(pid);
    }
    return users;
}

std::optional<uint32_t> ProcessInfoCache::inheritedRealUserLocked(int64_t pid, uint64_t createTime,
                                                                  int64_t parentPid) const {
    const auto self = entries_.find(pid);
    if (self != entries_.end() && self->second.processKey != 0 &&
        self->second.createTime == createTime) {
        return self->second.realUser;  // the same process before its exec
    }
    if (parentPid != 0 && parentPid != pid) {
        const auto parent = entries_.find(parentPid);
        if (parent != entries_.end() && parent->second.processKey != 0) {
            return parent->second.realUser;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> ProcessInfoCache::realUserOf(int64_t pid) const {
    const std::string path = procDir_ + "/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    // The line comes after the name (at most 64 bytes escaped) and seven short ones.
    char text[1024];
    size_t length = 0;
    while (length < sizeof(text) - 1) {
        const ssize_t got = ::read(fd, text + length, sizeof(text) - 1 - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    text[length] = '\0';
    // "Uid:" then the real, effective, saved and file-system users.
    const char* line = std::strstr(text, "\nUid:");
    if (line == nullptr) {
        return std::nullopt;
    }
    const char* digits = line + 5;
    while (*digits == '\t' || *digits == ' ') {
        ++digits;
    }
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    if (errno != 0 || value > UINT32_MAX || (*end != '\t' && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

ProcessInfo ProcessInfoCache::lookup(int64_t pid) const {
    std::unique_lock<std::shared_mutex> guard(lock_);
    const auto found = entries_.find(pid);
    return found == entries_.end() ? ProcessInfo{} : found->second;
}

ProcessInfo ProcessInfoCache::lookupAndTouch(int64_t pid) {
    const int64_t now = clock_.monotonicNs() / kNsPerSecond;
    ProcessInfo copy;
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        const auto found = entries_.find(pid);
        if (found == entries_.end()) {
            return copy;
        }
        if (found->second.lastUse == 0) {
            noteEndedLocked(found->second);
        }
        found->second.lastUse = now;
        copy = found->second;
        trimEndedLocked();
    }
    purge(now, true);
    return copy;
}

void ProcessInfoCache::purge(int64_t now, bool allowLiveCheck) {
    bool liveCheck = false;
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        if (lastPurge_ == 0) {
            lastPurge_ = now;
            return;
        }
        if (now - lastPurge_ <= kPurgePeriodSec) {
            return;
        }
        lastPurge_ = now;
        ++purgeCount_;
        liveCheck = allowLiveCheck && purgeCount_ % kLiveCheckEvery == 0;
    }

    // The directory scan runs without the lock; entries added meanwhile are fresh and untouched.
    std::set<uint32_t> live;
    if (liveCheck) {
        live = listLivePids(procDir_);
    }

    std::unique_lock<std::shared_mutex> guard(lock_);
    sweepLocked(now, [&live](const ProcessInfo& info) {
        return !live.empty() && live.count(static_cast<uint32_t>(info.pid)) == 0;
    });
}

void ProcessInfoCache::sweepGone(uint64_t createdBefore,
                                 const std::function<bool(int64_t)>& isGone) {
    // The untouched entries are copied out, so that the look at each process holds no lock.
    std::vector<std::pair<int64_t, uint64_t>> untouched;  // (pid, createTime)
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        for (const auto& [pid, info] : entries_) {
            if (info.lastUse == 0 && info.createTime < createdBefore) {
                untouched.emplace_back(pid, info.createTime);
            }
        }
    }
    std::unordered_map<int64_t, uint64_t> gone;  // pid -> the createTime of the entry found gone
    for (const auto& [pid, createTime] : untouched) {
        if (isGone(pid)) {
            gone.emplace(pid, createTime);
        }
    }
    const int64_t now = clock_.monotonicNs() / kNsPerSecond;
    std::unique_lock<std::shared_mutex> guard(lock_);
    // An entry replaced since (its pid taken by a new process) is another process's, and stays.
    sweepLocked(now, [&gone](const ProcessInfo& info) {
        const auto found = gone.find(info.pid);
        return found != gone.end() && found->second == info.createTime;
    });
}

void ProcessInfoCache::sweepLocked(int64_t now,
                                   const std::function<bool(const ProcessInfo&)>& gone) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        ProcessInfo& info = it->second;
        if (info.lastUse != 0 && now - info.lastUse > kEndedKeepSec) {
            forgetEndedLocked(info);
            it = entries_.erase(it);
            continue;
        }
        if (info.lastUse == 0 && gone(info)) {
            info.lastUse = now;
            noteEndedLocked(info);
        }
        ++it;
    }
    trimEndedLocked();
}

void ProcessInfoCache::noteEndedLocked(const ProcessInfo& info) {
    endedBytes_ += endedCharge(info);
    endedBytesByUser_[info.user] += endedCharge(info);
}

void ProcessInfoCache::forgetEndedLocked(const ProcessInfo& info) {
    endedBytes_ -= endedCharge(info);
    const auto user = endedBytesByUser_.find(info.user);
    user->second -= endedCharge(info);
    if (user->second == 0) {
        endedBytesByUser_.erase(user);
    }
}

void ProcessInfoCache::trimEndedLocked() {
    if (endedBytes_ <= kMaxEndedBytes) {
        return;
    }
    // One sort per quarter of the bound freed keeps the cost per ended process small.
    const std::vector<int64_t> ended =
        Agent::keysEarliestFirst(entries_, [](const ProcessInfo& info) {
            return info.lastUse != 0 ? std::optional<int64_t>(info.lastUse) : std::nullopt;
        });
    // The heaviest user's first, so one user's runs take from their own entries until they hold
    // no more than the next user.
    std::unordered_map<uint32_t, std::deque<int64_t>> byUser;  // each user's, earliest end first
    for (const int64_t pid : ended) {
        byUser[entries_.find(pid)->second.user].push_back(pid);
    }
    std::set<std::pair<size_t, uint32_t>> heaviest;  // (bytes held, user)
    for (const auto& [user, bytes] : endedBytesByUser_) {
        heaviest.emplace(bytes, user);
    }
    const size_t target = kMaxEndedBytes / 4 * 3;
    while (endedBytes_ > target) {
        const auto top = std::prev(heaviest.end());
        const uint32_t user = top->second;
        heaviest.erase(top);
        std::deque<int64_t>& pids = byUser[user];
        const auto found = entries_.find(pids.front());
        pids.pop_front();
        forgetEndedLocked(found->second);
        entries_.erase(found);
        const auto left = endedBytesByUser_.find(user);
        if (left != endedBytesByUser_.end()) {
            heaviest.emplace(left->second, user);
        }
    }
}

std::set<uint32_t> ProcessInfoCache::listLivePids(const std::string& procDir) {
    std::set<uint32_t> pids;
    std::error_code error;
    std::filesystem::directory_iterator it(
        procDir, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        std::error_code typeError;
        if (!it->is_directory(typeError)) {
            continue;
        }
        const long long value = std::strtoll(name.c_str(), nullptr, 10);
        if (value < 1) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:58 {}", it->path().string());
            continue;
        }
        pids.insert(static_cast<uint32_t>(value));
    }
    return pids;
}
