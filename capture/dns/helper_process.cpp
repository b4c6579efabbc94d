#include "capture/dns/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/exec/command_runner.h"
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

bool reaped(pid_t pid, int flags) {
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid, &status, flags);
    } while (got < 0 && errno == EINTR);
    // An error means the child is not ours to wait for any more.
    return got != 0;
}

}  // namespace

Result HelperProcess::start(const std::string& program,
                            const std::vector<std::string>& environment) {
    stop();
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
    outputFd_ = fds[0];
    return {};
}

void HelperProcess::stop() {
    if (outputFd_ >= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
    }
    if (pid_ <= 0) {
        return;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    if (reaped(pid, WNOHANG)) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reaped(pid, WNOHANG)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    reaped(pid, 0);
}
