/*
 * Starts the agent under test as a forked child with the chosen arguments, environment, namespaces
 * and user, and sends its output to per-run files. It also provides polling helpers that wait for
 * exit, for a condition, for a pass of the main loop, for a log line or for a capture marker.
 * AgentProcess forks and execs in its constructor, keeps the exit status once waitExit has it, and
 * kills and reaps a child that is still unwaited when it is destroyed. Paths and flags are worked
 * out before fork, so the child only makes system calls before execve. cpuTime and residentBytes
 * read a process's usage from /proc.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"
#include "tests/support/private_network.h"
#include "tests/support/text_count.h"

extern char** environ;

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

// Numbers each AgentProcess in this test process, so each run writes to its own output files.
std::atomic<unsigned> gRunCounter{0};

}  // namespace

// ok_ is true only if the run directory was created and the copy of /etc succeeded.
PrivateHost::PrivateHost() {
    std::error_code error;
    fs::create_directories(runDir(), error);
    const std::string copy = "cp -a /etc '" + etcDir().string() + "'";
    ok_ = !error && std::system(copy.c_str()) == 0;
}

AgentProcess::AgentProcess(const TempInstallRoot& root, AgentOptions options) {
    const unsigned run = gRunCounter++;
    outPath_ = root.base() / ("agent-" + std::to_string(run) + ".out");
    errPath_ = root.base() / ("agent-" + std::to_string(run) + ".err");

    // The daemon keeps its bundles only once the device is enrolled; a device token whose server
    // fails the registration check enrols it without ever reaching out to a network.
    if (options.args.empty() && options.enrolled && !root.exists("etc/.device.tok")) {
        root.writeFile("etc/.device.tok", "not-enrolled.invalid/test-device-secret");
    }

    const std::string program = root.program().string();
    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());

    // The options' entries replace inherited ones of the same name: getenv takes the first.
    const auto overridden = [&options](const char* entry) {
        for (const std::string& own : options.env) {
            // The compared length includes the '=', so "PATH=" does not match "PATHX=…"; an option
            // entry without '=' overrides nothing.
            const size_t nameLength = own.find('=');
            if (nameLength != std::string::npos &&
                std::strncmp(entry, own.c_str(), nameLength + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Inherited OMBREL_TEST_ variables (12 is the prefix's length) are left out, so only this
        // run's options set them.
        if (std::strncmp(*entry, "OMBREL_TEST_", 12) != 0 && !overridden(*entry)) {
            env.emplace_back(*entry);
        }
    }
    if (options.tickMs > 0) {
        env.push_back("OMBREL_TEST_TICK_MS=" + std::to_string(options.tickMs));
    }
    env.insert(env.end(), options.env.begin(), options.env.end());

    // The pointers refer into args and env, which stay alive in this frame until execve.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const std::string outPath = outPath_.string();
    const std::string errPath = errPath_.string();
    const std::string etcDir = options.host ? options.host->etcDir().string() : std::string();
    const std::string runDir = options.host ? options.host->runDir().string() : std::string();
    const bool privateHost = options.host != nullptr;
    const std::optional<uid_t> user = options.user;
    // Opened before fork with O_CLOEXEC, so the descriptor does not pass to the agent after exec;
    // the parent closes its copy.
    const int varLogNamespace =
        options.varLog != nullptr
            ? ::open(("/proc/" + std::to_string(options.varLog->holder()) + "/ns/mnt").c_str(),
                     O_RDONLY | O_CLOEXEC)
            : -1;
    const bool privateNetwork = options.privateNetwork;

    // A failed fork returns -1, which also takes the parent path.
    pid_ = ::fork();
    if (pid_ != 0) {
        if (varLogNamespace >= 0) {
            ::close(varLogNamespace);
        }
        return;
    }

    // O_TRUNC clears output left over from an earlier run with the same path.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
        childFail("redirect");
    }
    // Signals ignored or blocked by the test runner must not leak into the agent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) {
        ::signal(sig, SIG_DFL);
    }
    const bool joinVarLog = options.varLog != nullptr;
    // Joining the holder's mount namespace comes before unshare, so the private mounts below are
    // made on a copy of that namespace.
    if (joinVarLog && (varLogNamespace < 0 || ::setns(varLogNamespace, CLONE_NEWNS) != 0)) {
        childFail("setns /var/log");
    }
    if (privateHost) {
        if (::unshare(CLONE_NEWNS) != 0)
            childFail("unshare");
        // Making every mount private stops the bind mounts from reaching the namespace the child
        // came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            childFail("mount private");
        if (::mount(runDir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
            childFail("mount /run");
        if (::mount(etcDir.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            childFail("mount /etc");
    }
    if (privateNetwork && !enterNewNetworkNamespace()) {
        childFail("network namespace");
    }
    if (user) {
        // Groups and group id are changed before the user id, since after setuid the child may no
        // longer be allowed to change them; the user id also serves as the group id.
        if (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0) {
            childFail("setuid");
        }
    }
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only when it fails.
    childFail("execve");
}

AgentProcess::~AgentProcess() {
    // A child whose wait timed out or was never waited for is killed and reaped here, so none
    // outlives its object.
    if (started() && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void AgentProcess::signal(int signal) const {
    if (started()) {
        ::kill(pid_, signal);
    }
}

// Once a status is known it is returned again without waiting; an unstarted process gives an empty
// result.
std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_ || !started()) {
        return status_;
    }
    status_ = waitChildExit(pid_, timeout);
    return status_;
}

std::string AgentProcess::out() const { return readWholeFile(outPath_); }
std::string AgentProcess::err() const { return readWholeFile(errPath_); }

AgentRun runAgent(const TempInstallRoot& root, AgentOptions options,
                  std::chrono::milliseconds timeout) {
    // The agent is destroyed on return, so a run that outlasts the timeout is killed; its output
    // is read after the wait.
    AgentProcess agent(root, std::move(options));
    AgentRun run;
    run.status = agent.waitExit(timeout);
    run.out = agent.out();
    run.err = agent.err();
    return run;
}

bool privateMountNamespaceAvailable() {
    // The probe runs in a throwaway child, so the test process's own namespace stays as it was.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so even a zero timeout checks it once; checks
    // are 10 ms apart.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<int> waitChildExit(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> exit;
    waitUntil(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // A signal gives 128 plus its number, so SIGKILL (9) gives 137.
                exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return exit.has_value();
        },
        timeout);
    return exit;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')', so the search starts from the last
    // ')'. The text two bytes later begins at field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 count clock ticks; 250 ticks at 100 ticks per second give 2500 ms.
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);  // user, then system time
        }
    }
    // Multiplying before dividing keeps fractions of a second.
    return std::chrono::milliseconds(ticks * 1000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

uint64_t residentBytes(pid_t pid) {
    std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The value is in kB, so 1500 becomes 1536000 bytes; a missing line or an unreadable file
        // gives 0.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;  // given in kB
        }
    }
    return 0;
}

bool waitForMainLoopPass(const TempInstallRoot& root, std::chrono::milliseconds timeout) {
    const char* file = "var/status/.updaterstatus_unsent";
    // The wait ends when the file is gone, which this helper takes as the sign of a pass.
    root.writeFile(file, "no status\n");
    return waitUntil([&] { return !root.exists(file); }, timeout);
}

size_t logCount(const TempInstallRoot& root, const std::string& text) {
    return countOccurrences(root.logText(), text);
}

bool waitForLogLine(const TempInstallRoot& root, const std::string& text,
                    std::chrono::milliseconds timeout, size_t seen) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The result is ignored: the loop goes on until its own deadline, with each wait lasting
        // at most 5 s.
        waitForMainLoopPass(root, std::chrono::seconds(5));  // its warning flushes the log
        // seen is the count the caller already had, so only a new occurrence ends the wait.
        if (logCount(root, text) > seen) {
            return true;
        }
    }
    return false;
}

bool waitForCaptureToCatchUp(const TempInstallRoot& root, std::chrono::milliseconds timeout) {
    // A host loaded enough to make the kernel drop events may lose one run: a fresh one follows
    // every few seconds until one is read.
    constexpr std::chrono::milliseconds kPerRun{10'000};
    // Static and combined with the pid, so each marker gets a name no earlier call has used.
    static std::atomic<int> markers{0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::filesystem::path marker =
            root.base() / ("capture-marker-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++markers));
        std::error_code error;
        // The copy runs through the dynamic loader; any error from copying or setting the mode
        // stops the wait at once.
        std::filesystem::copy_file("/bin/true", marker, error);
        std::filesystem::permissions(marker, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add, error);
        int status = -1;
        if (error || runProgram({"/lib64/ld-linux-x86-64.so.2", marker.string()}, &status) <= 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each run waits for a log line holding the marker's path, for at most kPerRun or the time
        // left, never below zero.
        if (waitForLogLine(root, ":438 " + marker.string(),
                           std::max(std::chrono::milliseconds(0), std::min(kPerRun, left)))) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace TestSupport
