#include "capture/dns/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/exec/command_runner.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace {

// Between fork and exec only async-signal-safe calls: the agent runs many threads.
[[noreturn]] void execHelper(int outputFd, char* const* argv, char* const* envp) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions the agent ignores would survive the program's execution.
    ::signal(SIGPIPE, SIG_DFL);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outputFd, STDOUT_FILENO) < 0 ||
        ::dup2(devNull, STDERR_FILENO) < 0) {
        ::_exit(127);
    }
    CommandRunner::closeInheritedFds(::getpid(), false);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// True once the child has ended (and is reaped), with how it ended in `end`.
bool reaped(pid_t pid, int flags, HelperEnd& end) {
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    // An error means the child is not ours to wait for any more.
    if (got < 0) {
        end.kind = HelperEnd::Kind::Unknown;
    } else if (WIFSIGNALED(status)) {
        end.kind = HelperEnd::Kind::Signalled;
        end.value = WTERMSIG(status);
    } else {
        end.kind = HelperEnd::Kind::Exited;
        end.value = WEXITSTATUS(status);
    }
    return true;
}

// Waits up to `ms` for the child to end.
bool reapedWithin(pid_t pid, int ms, HelperEnd& end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!reaped(pid, WNOHANG, end)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

std::string HelperEnd::describe() const {
    switch (kind) {
        case Kind::Exited: return "exited with status " + std::to_string(value);
        case Kind::Signalled: {
            const char* name = ::sigabbrev_np(value);
            return "killed by signal " + std::to_string(value) +
                   (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
        }
        case Kind::Unknown: break;
    }
    return "ended in an unknown way";
}

Result HelperProcess::start(const std::string& program,
                            const std::vector<std::string>& environment) {
    (void)stop(0);
    std::vector<std::string> args{program};
    std::vector<std::string> env = environment;
    std::vector<char*> argv = CommandRunner::toArgv(args);
    std::vector<char*> envp = CommandRunner::toArgv(env);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        return {error, Agent::errorText(error)};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return {error, Agent::errorText(error)};
    }
    if (pid == 0) {
        // The write end lands on descriptor 1 without its close-on-exec flag; a write end that
        // already is descriptor 1 must not be closed by the dup2 onto itself, so move it first.
        int out = fds[1];
        if (out <= STDERR_FILENO) {
            out = ::fcntl(out, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        }
        execHelper(out, argv.data(), envp.data());
    }
    ::close(fds[1]);
    pid_ = pid;
    outputFd_.reset(fds[0]);
    return {};
}

bool HelperProcess::isStopped() const {
    if (pid_ <= 0) {
        return false;
    }
    std::string fields;
    if (!FSUtils::readProcessStatFields(pid_, fields)) {
        return false;
    }
    const char state = fields[0];
    return state == 'T' || state == 't';
}

HelperEnd HelperProcess::stop(int endWaitMs) {
    outputFd_.reset();
    HelperEnd end;
    if (pid_ <= 0) {
        return end;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    if (reapedWithin(pid, endWaitMs, end)) {
        return end;
    }
    ::kill(pid, SIGTERM);
    // A helper held stopped acts on the SIGTERM only once it runs again.
    ::kill(pid, SIGCONT);
    if (!reapedWithin(pid, kStopGraceMs, end)) {
        ::kill(pid, SIGKILL);
        reaped(pid, 0, end);
    }
    end.requested = true;
    return end;
}
