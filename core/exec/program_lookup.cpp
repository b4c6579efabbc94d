#include "core/exec/program_lookup.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "shared/clock.h"

namespace Agent {

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t nsOf(std::chrono::microseconds span) { return static_cast<int64_t>(span.count()) * 1000; }

// A helper's answer: a first byte, then the path the request leads to when it leads to a file.
// The first byte is '0' plus kLeads when it leads to a file, plus kSettled when only root can
// change that.
constexpr char kAnswerBase = '0';
constexpr int kLeads = 1;
constexpr int kSettled = 2;

// How long an answer kept is given again.
constexpr int64_t kKeptForNs = kNsPerSecond;

// The helper's life, from the fork on: only async-signal-safe calls, the agent runs many threads.
// A request is an absolute path (one message on the socket), the answer one message back; the
// helper ends when the agent closes its end.
[[noreturn]] void serveLookups(int socket, ProgramLookup::Resolve resolve,
                               ProgramLookup::Settled settled) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent's handlers would only set a flag in the helper's copy of its memory.
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) {
        ::signal(signal, SIG_DFL);
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0 || ::dup2(socket, STDIN_FILENO) < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
        ::dup2(devNull, STDERR_FILENO) < 0) {
        ::_exit(1);
    }
    // A helper stuck in a lookup must not hold the agent's sockets, files or capture open.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    char request[PATH_MAX];
    char answer[PATH_MAX + 1];
    for (;;) {
        const ssize_t got = ::recv(STDIN_FILENO, request, sizeof request - 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ::_exit(0);
        }
        request[got] = '\0';
        // Checked first: what the check saw may have been re-pointed before the lookup only by
        // root, so the answer stands for as long as root leaves the path alone.
        const bool fixed = settled != nullptr && settled(request);
        const ssize_t length = resolve(request, answer + 1, sizeof answer - 1);
        answer[0] =
            static_cast<char>(kAnswerBase + (length > 0 ? kLeads : 0) + (fixed ? kSettled : 0));
        const size_t size = length > 0 ? 1 + static_cast<size_t>(length) : 1;
        if (::send(STDIN_FILENO, answer, size, MSG_NOSIGNAL) < 0) {
            ::_exit(0);
        }
    }
}

enum class Readiness { Quiet, Readable, Gone };

Readiness waitReadable(int fd, int64_t waitNs) {
    pollfd watched{fd, POLLIN, 0};
    const timespec wait{static_cast<time_t>(waitNs / kNsPerSecond),
                        static_cast<long>(waitNs % kNsPerSecond)};
    int ready = 0;
    do {
        ready = ::ppoll(&watched, 1, &wait, nullptr);
    } while (ready < 0 && errno == EINTR && waitNs == 0);
    if (ready < 0) {
        return errno == EINTR ? Readiness::Quiet : Readiness::Gone;
    }
    if (ready == 0) {
        return Readiness::Quiet;
    }
    return (watched.revents & POLLIN) != 0 ? Readiness::Readable : Readiness::Gone;
}

}  // namespace

ProgramLookup::ProgramLookup(Limits limits) : limits_(limits) {}

ProgramLookup::~ProgramLookup() {
    MutexLock lock(mutex_);
    for (Helper& helper : idle_) {
        // A free helper waits for its next request and ends at once.
        helper.socket.reset();
        ::kill(helper.pid, SIGKILL);
        while (::waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    idle_.clear();
    // A stuck one ends when its file system answers; one that has not by then is left to
    // whoever inherits it.
    for (Helper& helper : stuck_) {
        endHelper(std::move(helper));
    }
    stuck_.clear();
    for (int look = 0; look < 20 && !ended_.empty(); ++look) {
        if (look > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reapEnded();
    }
}

ProgramLookup& ProgramLookup::instance() {
    static ProgramLookup lookup(Limits{});
    return lookup;
}

void ProgramLookup::prepare() {
    {
        MutexLock lock(mutex_);
        if (alive_ > 0) {
            return;
        }
    }
    Helper helper;
    if (takeHelper(helper)) {
        MutexLock lock(mutex_);
        idle_.push_back(std::move(helper));
    }
}

ProgramResolver ProgramLookup::resolverFor(std::string_view cwd) {
    return [this, cwd, leftNs = nsOf(limits_.perCommandLine)](
               std::string_view word) mutable -> std::optional<std::string> {
        const std::string path = programWordPath(word, cwd);
        if (path.empty()) {
            return std::string();
        }
        return lookup(path, leftNs);
    };
}

ProgramLookup::Statistics ProgramLookup::statistics() const {
    MutexLock lock(mutex_);
    Statistics statistics = counts_;
    statistics.helpers = alive_;
    statistics.stuck = stuck_.size();
    return statistics;
}

std::optional<std::string> ProgramLookup::lookup(const std::string& path, int64_t& leftNs) {
    const int64_t enteredNs = steadyNs();
    int64_t allowedNs = 0;
    {
        MutexLock lock(mutex_);
        // A lookup given up on may have answered by now: its answer stands like one in time.
        reclaimStuck();
        const auto kept = kept_.find(path);
        if (kept != kept_.end()) {
            if (enteredNs - kept->second.askedNs < kKeptForNs) {
                ++counts_.kept;
                return kept->second.file;
            }
            forget(kept);
        }
        if (enteredNs - secondStartNs_ >= kNsPerSecond) {
            secondStartNs_ = enteredNs;
            secondSpentNs_ = 0;
        }
        allowedNs = std::min(leftNs, nsOf(limits_.perSecond) - secondSpentNs_);
        if (allowedNs <= 0) {
            ++counts_.refused;
            return std::nullopt;
        }
    }
    Helper helper;
    if (!takeHelper(helper)) {
        MutexLock lock(mutex_);
        ++counts_.refused;
        return std::nullopt;
    }
    // The wait counts from here: starting a helper (a fork of the agent, tens of milliseconds on
    // a loaded host) is the agent's own work, bounded by the helpers allowed, not the path's.
    const int64_t startNs = steadyNs();
    const int64_t deadlineNs = startNs + allowedNs;
    std::optional<std::string> answer;
    bool settled = false;
    bool gone = ::send(helper.socket.get(), path.data(), path.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(path.size());
    while (!gone) {
        const int64_t waitNs = deadlineNs - steadyNs();
        if (waitNs <= 0) {
            break;
        }
        const Readiness readiness = waitReadable(helper.socket.get(), waitNs);
        if (readiness == Readiness::Quiet) {
            continue;
        }
        char received[PATH_MAX + 1];
        const ssize_t got = readiness == Readiness::Readable
                                ? ::recv(helper.socket.get(), received, PATH_MAX + 1, MSG_DONTWAIT)
                                : -1;
        if (got <= 0) {
            gone = true;  // its end closed: it has ended
            break;
        }
        const int code = received[0] - kAnswerBase;
        if (code < 0 || code > (kLeads | kSettled)) {
            gone = true;  // not a helper's answer
            break;
        }
        answer = (code & kLeads) != 0 ? std::string(received + 1, static_cast<size_t>(got - 1))
                                      : std::string();
        settled = (code & kSettled) != 0;
        break;
    }
    const int64_t spentNs = steadyNs() - startNs;
    leftNs -= spentNs;

    MutexLock lock(mutex_);
    secondSpentNs_ += spentNs;
    if (gone) {
        ++counts_.refused;
        endHelper(std::move(helper));
    } else if (answer) {
        ++counts_.answered;
        idle_.push_back(std::move(helper));
        if (settled) {
            keep(path, *answer, startNs);
        }
    } else {
        // It may never answer; its place stays taken until it does.
        ++counts_.timedOut;
        helper.asked = path;
        helper.askedNs = startNs;
        stuck_.push_back(std::move(helper));
    }
    return answer;
}

void ProgramLookup::keep(const std::string& path, const std::string& file, int64_t askedNs) {
    const size_t bytes = path.size() + file.size();
    // A lookup beside this one may have kept the path first.
    if (limits_.keptAnswers == 0 || bytes > limits_.keptBytes || kept_.count(path) != 0) {
        return;
    }
    // The oldest make way, those past their second first.
    while (!roomFor(bytes)) {
        forget(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.askedNs < b.second.askedNs;
        }));
    }
    kept_.emplace(path, KeptAnswer{file, askedNs});
    keptBytes_ += bytes;
}

bool ProgramLookup::roomFor(size_t bytes) const {
    return kept_.size() < limits_.keptAnswers && keptBytes_ + bytes <= limits_.keptBytes;
}

ProgramLookup::KeptAnswers::iterator ProgramLookup::forget(KeptAnswers::iterator answer) {
    keptBytes_ -= answer->first.size() + answer->second.file.size();
    return kept_.erase(answer);
}

bool ProgramLookup::takeHelper(Helper& helper) {
    {
        MutexLock lock(mutex_);
        reapEnded();
        reclaimStuck();
        if (!idle_.empty()) {
            helper = std::move(idle_.back());
            idle_.pop_back();
            return true;
        }
        if (alive_ >= limits_.helpers) {
            return false;
        }
        ++alive_;  // the place of the helper started below
    }
    if (startHelper(limits_.resolve, limits_.settled, helper)) {
        return true;
    }
    MutexLock lock(mutex_);
    --alive_;
    return false;
}

void ProgramLookup::reclaimStuck() {
    for (auto it = stuck_.begin(); it != stuck_.end();) {
        const Readiness readiness = waitReadable(it->socket.get(), 0);
        if (readiness == Readiness::Quiet) {
            ++it;
            continue;
        }
        // The answer to the lookup given up on: nobody waits for it any more, but a later lookup
        // of the path within its second may take it (a storm's first command lines find no
        // helper ready and give up on the one they start).
        char received[PATH_MAX + 1];
        const ssize_t got = readiness == Readiness::Readable
                                ? ::recv(it->socket.get(), received, sizeof received, MSG_DONTWAIT)
                                : -1;
        const int code = got > 0 ? received[0] - kAnswerBase : -1;
        if (code >= 0 && code <= (kLeads | kSettled)) {
            if ((code & kSettled) != 0 && steadyNs() - it->askedNs < kKeptForNs) {
                keep(it->asked,
                     (code & kLeads) != 0 ? std::string(received + 1, static_cast<size_t>(got - 1))
                                          : std::string(),
                     it->askedNs);
            }
            it->asked.clear();
            idle_.push_back(std::move(*it));
        } else {
            endHelper(std::move(*it));
        }
        it = stuck_.erase(it);
    }
}

void ProgramLookup::endHelper(Helper helper) {
    helper.socket.reset();
    if (helper.pid > 0) {
        ::kill(helper.pid, SIGKILL);
        ended_.push_back(helper.pid);
    }
    --alive_;
}

void ProgramLookup::reapEnded() {
    ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
                 ended_.end());
}

bool ProgramLookup::startHelper(Resolve resolve, Settled settled, Helper& helper) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        return false;
    }
    ScopedFd ours(sockets[0]);
    ScopedFd theirs(sockets[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        serveLookups(theirs.get(), resolve, settled);
    }
    if (pid < 0) {
        return false;
    }
    helper.pid = pid;
    helper.socket = std::move(ours);
    return true;
}

}  // namespace Agent
