/*
 * Starts the DPI helper in a forked child under one of several parents. The child gets its own
 * network namespace, optionally fewer capabilities and another user. The test reads the child's
 * standard output from a pipe and its standard error from a file. helperPid finds the helper
 * through /proc, and waitUntilRunningAs polls it until the helper's ids change. readOutput keeps
 * every byte in outputSoFar_, waitExit caches the status, and the destructor kills and reaps only
 * while no status was collected.
 */
#include "tests/support/dpi_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_install_root.h"

namespace TestSupport {

namespace {

namespace fs = std::filesystem;

}  // namespace

bool runsAs(pid_t pid, uid_t uid) {
    // "Uid:\t<real>\t<effective>\t<saved>\t<fs>", never the first line.
    const std::string id = std::to_string(uid);
    // The leading newline anchors the match at a line start and the trailing tab ends the number:
    // for uid 65 the pattern "\nUid:\t65\t65\t65\t" does not match a line for 65534.
    const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t") != std::string::npos;
}

uid_t nobodyUid() {
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}

DpiProcess::DpiProcess(DpiOptions options) {
    const std::string program = dpiBinary();
    std::string executable = "/usr/bin/timeout";
    std::vector<std::string> args{"/opt/vellacourts/ombrel-agent/bin/ombrel", "600", program};
    if (options.parent == DpiParent::AgentExecutable) {
        const fs::path copy = dir_.path() / "ombrel-agent" / "bin" / "ombrel";
        fs::create_directories(copy.parent_path());
        // The copy is timeout itself, so the parent keeps timeout's behaviour while its executable
        // path and argv[0] name the agent.
        fs::copy_file(executable, copy);
        executable = copy.string();
        args[0] = "ombrel";
    } else if (options.parent == DpiParent::TestProcess) {
        executable = program;
        args = {program};
    } else if (options.parent == DpiParent::Shell) {
        // A command after the helper keeps the shell from replacing itself with it.
        executable = "/bin/sh";
        args = {"sh", "-c", program + "; exit $?"};
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> argv = execPointers(args);
    std::vector<char*> envp = execPointers(env);
    const std::string errPath = (dir_.path() / "err").string();
    const std::optional<uid_t> user = options.user;
    const std::vector<int> withoutCapabilities = options.withoutCapabilities;
    const bool withoutStandardInput = options.withoutStandardInput;

    int fds[2];
    // On failure pid_ stays -1, so started() is false and the destructor does nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The opened descriptors carry O_CLOEXEC but their dup2 copies do not, so only 0, 1 and 2
        // survive execve, and the pipe's read end closes in the child.
        if (err < 0 || in < 0 || (withoutStandardInput ? ::close(0) : ::dup2(in, 0)) < 0 ||
            ::dup2(fds[1], 1) < 0 || ::dup2(err, 2) < 0) {
            childFail("redirect");
        }
        sigset_t none;
        // A forked child inherits the test's signal mask and ignored signals, and execve keeps
        // both; resetting them lets the parent and helper see these signals as after a fresh
        // start.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) {
            ::signal(sig, SIG_DFL);
        }
        // The namespace and the capability drops come before setuid, while the child is still root
        // and holds the rights they need.
        if (!enterNewNetworkNamespace()) {
            childFail("network namespace");
        }
        for (const int capability : withoutCapabilities) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                childFail("drop a capability");
            }
        }
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
            childFail("setuid");
        }
        ::execve(executable.c_str(), argv.data(), envp.data());
        childFail("execve");
    }
    ::close(fds[1]);
    output_ = fds[0];
    if (pid_ < 0) {
        closeOutput();
    }
}

DpiProcess::~DpiProcess() {
    closeOutput();
    if (started() && !status_) {
        const pid_t helper = helperPid();
        if (helper > 0 && helper != pid_) {
            ::kill(helper, SIGKILL);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

pid_t DpiProcess::helperPid() const {
    if (!started()) {
        return -1;
    }
    const std::string exe = std::filesystem::path(dpiBinary()).filename().string();
    // The stand-in parent's only child, or the started process itself.
    std::istringstream children(readWholeFile("/proc/" + std::to_string(pid_) + "/task/" +
                                              std::to_string(pid_) + "/children"));
    pid_t child = -1;
    if (children >> child) {
        return child;
    }
    const std::string comm = readWholeFile("/proc/" + std::to_string(pid_) + "/comm");
    // The kernel keeps at most 15 characters of a command name, so only that prefix of the file
    // name is compared; before execve the child still carries the test's name and gets -1.
    return comm.rfind(exe.substr(0, 15), 0) == 0 ? pid_ : -1;
}

bool DpiProcess::waitUntilRunningAs(uid_t uid, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            const pid_t helper = helperPid();
            return helper > 0 && runsAs(helper, uid);
        },
        timeout);
}

void DpiProcess::signal(int signal) const {
    if (started()) {
        ::kill(pid_, signal);
    }
}

void DpiProcess::closeOutput() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

std::string DpiProcess::readOutput(size_t bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `bytes` counts everything read since the start: if 8 bytes came earlier, readOutput(12, ...)
    // reads until 4 more arrive.
    while (output_ >= 0 && outputSoFar_.size() < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd watched{output_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            // A poll that timed out or was interrupted goes round again, and the deadline check
            // above ends the loop.
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            // Zero means every writer closed the pipe, and an error also stops reading.
            break;
        }
        outputSoFar_.append(buffer, static_cast<size_t>(n));
    }
    return outputSoFar_;
}

std::optional<int> DpiProcess::waitExit(std::chrono::milliseconds timeout) {
    // A status already collected is returned again without waiting, and a process that never
    // started gives no status.
    if (status_ || !started()) {
        return status_;
    }
    status_ = waitChildExit(pid_, timeout);
    return status_;
}

std::string DpiProcess::err() const { return readWholeFile(dir_.path() / "err"); }

}  // namespace TestSupport
