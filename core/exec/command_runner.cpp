#include "core/exec/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace CommandRunner {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0x6cd1};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

using Agent::errorText;

Result errorResult(int error) { return {error, errorText(error)}; }

Deadline deadlineFor(int waitMode) {
    if (waitMode > 0) {
        return Clock::now() + waitLimit(waitMode);
    }
    return std::nullopt;
}

std::string joinCommand(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += argv[i];
    }
    return text;
}

Result statusResult(int status) {
    if (WIFEXITED(status)) {
        return {WEXITSTATUS(status), ""};
    }
    if (WIFSTOPPED(status)) {
        return {kStopped, "stopped by signal " + std::to_string(WSTOPSIG(status))};
    }
    return {kKilledBySignal, "killed by signal " + std::to_string(WTERMSIG(status))};
}

pid_t waitOnce(pid_t pid, int flags, int& status) {
    pid_t got;
    do {
        got = waitpid(pid, &status, flags | WUNTRACED);
    } while (got < 0 && errno == EINTR);
    return got;
}

struct ChildWait {
    Result result;
    bool stillOurs = false;  // the child was neither reaped nor lost: it runs or is stopped
};

ChildWait waitChild(pid_t pid, int waitMode, const Deadline& deadline) {
    auto outcome = [](pid_t got, int status, bool blocking) -> ChildWait {
        if (got < 0) {
            return {errorResult(errno), false};
        }
        if (got == 0) {
            return {blocking ? Result{kTimedOut, ""} : Result{kNotFinished, ""}, true};
        }
        return {statusResult(status), WIFSTOPPED(status)};
    };
    int status = 0;
    if (waitMode < 0) {
        pid_t got = waitOnce(pid, 0, status);
        return outcome(got, status, true);
    }
    if (waitMode == 0 || !deadline) {
        pid_t got = waitOnce(pid, WNOHANG, status);
        return outcome(got, status, false);
    }
    // Short naps that grow: a quick child is seen at once, a slow one costs few wake-ups.
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        pid_t got = waitOnce(pid, WNOHANG, status);
        if (got != 0) {
            return outcome(got, status, true);
        }
        auto now = Clock::now();
        if (now >= *deadline) {
            return outcome(0, status, true);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, *deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(100));
    }
}

// SIGKILL cannot be caught or blocked and also ends a stopped process, so the blocking wait that
// follows returns as soon as the kernel has torn the child down.
void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Result finishChild(pid_t pid, int waitMode, const Deadline& deadline) {
    ChildWait waited = waitChild(pid, waitMode, deadline);
    if (waited.stillOurs) {
        killAndReap(pid);
    }
    return waited.result;
}

// Blocked signals survive program execution; the program must start with none blocked.
void unblockAllSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void redirect(int from, int to, const char* what) {
    while (dup2(from, to) < 0) {
        if (errno != EINTR && errno != EBUSY) {
            perror(what);
            return;
        }
    }
}

[[noreturn]] void execCapturing(int outFd, char* const* args, char* const* envp) {
    unblockAllSignals();
    // A write end that landed on 1 or 2 (the agent's own standard descriptors were closed) would
    // keep its close-on-exec flag through dup2 onto itself; move it out of the way first.
    if (outFd <= STDERR_FILENO) {
        int moved = fcntl(outFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved >= 0) {
            outFd = moved;
        }
    }
    redirect(outFd, STDOUT_FILENO, "Duplicate stdout");
    redirect(outFd, STDERR_FILENO, "Duplicate stderr");
    closeInheritedFds(getpid(), false);
    execve(args[0], args, envp);
    _exit(1);
}

// What became of the child while its output was being read.
struct Reading {
    enum class End { EndOfFile, TimedOut, ChildStopped } end = End::EndOfFile;
    std::optional<int> reapedStatus;  // the child ended (and was reaped) before end of file
    int stopStatus = 0;
};

// Reads the child's output until end of file. A stopped child holds its end of the pipe open
// without ever writing again, so the child is looked at whenever the pipe stays quiet for a while.
Reading readOutput(int fd, pid_t pid, const Deadline& deadline, std::string& output) {
    constexpr auto kQuietLook = std::chrono::milliseconds(100);
    Reading reading;
    char buffer[4096];
    size_t appended = 0;
    // Signals arriving more often than kQuietLook would cut every wait short; the child is looked
    // at once that much time has passed without output, interrupted or not.
    Clock::time_point nextLook = Clock::now() + kQuietLook;
    for (;;) {
        auto slice = kQuietLook;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                reading.end = Reading::End::TimedOut;
                return reading;
            }
            slice = std::min(slice, left);
        }
        pollfd watched{fd, POLLIN, 0};
        int ready = poll(&watched, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno == EINTR) {
            if (Clock::now() < nextLook) {
                continue;
            }
            ready = 0;
        }
        if (ready < 0) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:275 {}", errorText(errno));
            return reading;
        }
        if (ready == 0) {
            nextLook = Clock::now() + kQuietLook;
            if (!reading.reapedStatus) {
                int status = 0;
                if (waitOnce(pid, WNOHANG, status) > 0) {
                    if (WIFSTOPPED(status)) {
                        reading.end = Reading::End::ChildStopped;
                        reading.stopStatus = status;
                        return reading;
                    }
                    reading.reapedStatus = status;
                }
            }
            continue;
        }
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count == 0) {
            return reading;
        }
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            OMBREL_LOG('W', kLog, "{:02d} {:x}:275 {}", errorText(errno));
            return reading;
        }
        nextLook = Clock::now() + kQuietLook;
        if (appended < kMaxCapturedOutput) {
            output.append(buffer, static_cast<size_t>(count));
            appended += static_cast<size_t>(count);
        }
    }
}

void closeAllFrom(unsigned first) {
    if (close_range(first, ~0U, 0) == 0) {
        return;
    }
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > INT_MAX) {
        limit = INT_MAX;
    }
    for (long fd = first; fd < limit; ++fd) {
        close(static_cast<int>(fd));
    }
}

}  // namespace

bool isSuspiciousCommand(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:37 suspicious command '{}'", text);
            return true;
        }
    }
    return false;
}

std::vector<char*> toArgv(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings) {
        // Program execution takes char* const[] but never writes through it.
        pointers.push_back(const_cast<char*>(s.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

void closeInheritedFds(pid_t pid, bool includeStandard) {
    const int first = includeStandard ? 0 : STDERR_FILENO + 1;

    // Built by hand: this runs between fork and exec, where allocating is not safe.
    char path[48] = "/proc/";
    char* end = path + std::strlen(path);
    end = std::to_chars(end, path + sizeof path - 4, pid).ptr;
    std::memcpy(end, "/fd", 4);

    int listing = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        closeAllFrom(static_cast<unsigned>(first));
        return;
    }
    alignas(dirent64) char entries[4096];
    for (;;) {
        ssize_t size = getdents64(listing, entries, sizeof entries);
        if (size <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            errno = 0;
            char* rest = nullptr;
            long fd = std::strtol(entry->d_name, &rest, 10);
            if (errno != 0 || rest == entry->d_name || *rest != '\0') {
                continue;
            }
            if (fd < first || fd > INT_MAX || fd == listing) {
                continue;
            }
            close(static_cast<int>(fd));
        }
    }
    close(listing);
}

std::chrono::seconds waitLimit(int waitMode) {
    return std::chrono::seconds(static_cast<int64_t>(waitMode) + 1);
}

Result waitForExit(pid_t pid, int waitMode) {
    return waitChild(pid, waitMode, deadlineFor(waitMode)).result;
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int waitMode,
           bool quiet, std::string& output) {
    const std::string command = joinCommand(argv);
    if (isSuspiciousCommand(command)) {
        return {1, "errno=1"};
    }
    if (!quiet) {
        output += ">>>>> ";
        output += command;
        output += '\n';
    }
    if (argv.empty()) {
        return {1, ""};  // nothing to execute; the same outcome as a program that cannot run
    }
    std::vector<char*> args = toArgv(argv);
    std::vector<char*> envp = toArgv(env);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return errorResult(errno);
    }
    const Deadline deadline = deadlineFor(waitMode);
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return errorResult(error);
    }
    if (pid == 0) {
        execCapturing(pipeFds[1], args.data(), envp.data());
    }
    close(pipeFds[1]);
    const Reading reading = readOutput(pipeFds[0], pid, deadline, output);
    // Closed before waiting: a child still writing after a read failure gets an error instead of
    // blocking on a full pipe.
    close(pipeFds[0]);
    switch (reading.end) {
        case Reading::End::TimedOut:
            if (!reading.reapedStatus) {
                killAndReap(pid);
            }
            return {kTimedOut, ""};
        case Reading::End::ChildStopped: killAndReap(pid); return statusResult(reading.stopStatus);
        case Reading::End::EndOfFile: break;
    }
    if (reading.reapedStatus) {
        return statusResult(*reading.reapedStatus);
    }
    return finishChild(pid, waitMode, deadline);
}

Result spawnAndWait(const std::vector<std::string>& argv, int waitMode, pid_t& pid) {
    if (argv.empty()) {
        return {1, ""};
    }
    std::vector<char*> args = toArgv(argv);
    char* emptyEnvironment[] = {nullptr};

    const Deadline deadline = deadlineFor(waitMode);
    pid_t child = fork();
    if (child < 0) {
        return errorResult(errno);
    }
    if (child == 0) {
        unblockAllSignals();
        closeInheritedFds(getpid(), true);
        // With 0, 1 and 2 closed, the program's first files would take their numbers and its
        // messages would be written into them; /dev/null holds the places.
        if (open("/dev/null", O_RDWR) == STDIN_FILENO) {
            dup2(STDIN_FILENO, STDOUT_FILENO);
            dup2(STDIN_FILENO, STDERR_FILENO);
        }
        execve(args[0], args.data(), emptyEnvironment);
        _exit(1);
    }
    pid = child;
    return finishChild(child, waitMode, deadline);
}

Result runSilent(const std::vector<std::string>& argv, int waitMode) {
    pid_t ignored = 0;
    return spawnAndWait(argv, waitMode, ignored);
}

Result runShell(const std::string& commandLine) {
    if (isSuspiciousCommand(commandLine)) {
        return {1, "errno=1"};
    }
    // Started by hand rather than through system(), which ignores SIGINT and SIGQUIT in the whole
    // agent while the shell runs and so could swallow a stop request.
    const std::vector<std::string> argv{"sh", "-c", commandLine};
    std::vector<char*> args = toArgv(argv);
    pid_t pid = fork();
    if (pid < 0) {
        return {255, "errno=" + std::to_string(errno)};
    }
    if (pid == 0) {
        unblockAllSignals();
        closeInheritedFds(getpid(), false);
        execve("/bin/sh", args.data(), environ);
        _exit(127);
    }
    Result result = finishChild(pid, -1, std::nullopt);
    if (result.code == 0) {
        return {0, ""};
    }
    return {result.code, "errno=" + std::to_string(errno)};
}

}  // namespace CommandRunner
