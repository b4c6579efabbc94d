/*
 * Runs test code and programs in child processes and reports how each ended. runInChildProcess
 * forks, runs a body and collects its text through a pipe under a deadline, endOfChild reaps a
 * forked child, runProgram and runProgramAsNobody spawn a command and wait for it, and Sleeper
 * keeps a spawned process until it goes. childFail and execPointers serve code between fork and
 * exec. Each blocking wait retries on EINTR, so a signal never cuts it short.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "shared/file_utils.h"

namespace TestSupport {

std::string runInChildProcess(const std::function<std::string()>& body,
                              std::chrono::seconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    // Whatever the parent has buffered would otherwise be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    // In the child, an exception from the body becomes its text, and _exit skips the atexit
    // handlers and static destructors that the child shares with the test process.
    if (pid == 0) {
        ::close(fds[0]);
        std::string outcome;
        try {
            outcome = body();
        } catch (const std::exception& e) {
            outcome = std::string("exception: ") + e.what();
        } catch (...) {
            outcome = "unknown exception";
        }
        FSUtils::writeAll(fds[1], outcome);
        ::_exit(0);
    }

    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    // Reads until the child closes its end (read gives 0) or the deadline passes. Poll's wait is
    // recomputed each round: with 250 ms left it waits at most 250 ms, so a body that never writes
    // or never ends cannot hold the test past `timeout`.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll error other than EINTR stops the reading without counting as a time-out.
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Killed before the wait, so that waitpid returns even for a child stuck past the deadline.
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        return "child timed out; " + text;
    }
    if (WIFSIGNALED(status)) {
        return "child killed by signal " + std::to_string(WTERMSIG(status)) + "; " + text;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child exited with status " + std::to_string(WEXITSTATUS(status)) + "; " + text;
    }
    return text;
}

std::string endOfChild(pid_t child) {
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child) {
        return "no child " + std::to_string(child) + " to wait for";
    }
    if (WIFSIGNALED(status)) {
        return "child killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "";
}

// Returns only after the child has ended and been reaped, so the pid names no running process. The
// args pointers point into `argv`, which outlives the spawn.
pid_t runProgram(const std::vector<std::string>& argv, int* status) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int ended = 0;
    while (waitpid(child, &ended, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr) {
        *status = ended;
    }
    return child;
}

pid_t runProgramAsNobody(const std::vector<std::string>& argv, int* status) {
    // setpriv comes first and runProgram looks it up in PATH: {"id"} runs setpriv --reuid=65534
    // --regid=65534 --clear-groups id.
    std::vector<std::string> command{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return runProgram(command, status);
}

Sleeper::Sleeper(const std::filesystem::path& program) {
    // The child's argv[0] is "sleep" whatever `program` is. execPointers points into this argv,
    // which lives through the spawn.
    std::vector<std::string> argv{"sleep", "30"};
    // posix_spawn returns once the child has executed the program, or reports that it could not.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, execPointers(argv).data(), environ) !=
        0) {
        pid_ = -1;
    }
}

Sleeper::~Sleeper() {
    if (pid_ <= 0) {
        return;
    }
    // Signalled only while it is still our unreaped child: a reaped id may belong to anyone.
    int status = 0;
    // 0 means the child still runs. A child that has already ended is reaped by this call and not
    // signalled.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void childFail(const char* what) {
    // errno is read before the writes, which may change it.
    const char* text = strerror(errno);
    (void)!::write(2, what, strlen(what));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, text, strlen(text));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
}

std::vector<char*> execPointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    // One more slot for the nullptr that ends the array exec expects.
    result.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace TestSupport
