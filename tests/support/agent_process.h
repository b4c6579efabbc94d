#pragma once

// Runs the real agent program of a TempInstallRoot as a child process.
//
// The daemon uses the host-global paths /run/ombrel-agent.pid and /etc/vlct_agent.json. A
// PrivateHost gives a test its own /etc (a copy of the host's) and /run (empty) directories; an
// agent started with it runs in a private mount namespace where those directories are bind-mounted
// over /etc and /run, so the host's files are never touched and the test reads and writes the
// agent's view through etcDir() and runDir(). Agents started with the same PrivateHost share it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_var_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace TestSupport {

class PrivateHost {
public:
    PrivateHost();

    // False when the copy of /etc failed (the test should skip).
    bool ok() const { return ok_; }

    std::filesystem::path etcDir() const { return dir_.path() / "etc"; }
    std::filesystem::path runDir() const { return dir_.path() / "run"; }
    std::filesystem::path pidFile() const { return runDir() / "ombrel-agent.pid"; }
    std::filesystem::path overrideFile() const { return etcDir() / "vlct_agent.json"; }

private:
    TempDir dir_;
    bool ok_ = false;
};

struct AgentOptions {
    std::vector<std::string> args;      // after argv[0]
    std::vector<std::string> env;       // extra "NAME=value" entries
    const PrivateHost* host = nullptr;  // run in a private mount namespace with this /etc and /run
    const PrivateVarLog* varLog = nullptr;  // run with this tmpfs as /var/log
    std::optional<uid_t> user;              // run as this user (and its group id) instead of root
    int tickMs = 20;                        // OMBREL_TEST_TICK_MS; 0 leaves the real tick
    bool privateNetwork = false;            // run in a network namespace of its own, loopback up
    // A daemon run gets an etc/.device.tok (when it has none) that never registers, so that the
    // channel keeps the bundles in var/telemcache instead of deleting them as unenrolled.
    bool enrolled = true;
};

class AgentProcess {
public:
    AgentProcess(const TempInstallRoot& root, AgentOptions options);
    // Kills the agent when it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void signal(int signal) const;

    // The exit status once the agent has ended (128 + the signal number when a signal ended it),
    // or nullopt when it still runs after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

struct AgentRun {
    std::optional<int> status;  // nullopt: killed after the time-out
    std::string out;
    std::string err;
};

// Runs the agent to its end.
AgentRun runAgent(const TempInstallRoot& root, AgentOptions options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Whether this process may make a private mount namespace (root with CAP_SYS_ADMIN).
bool privateMountNamespaceAvailable();

// Polls `condition` every 10 ms; true once it holds, false after `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits up to `timeout` for the child `pid` to end and reaps it: its exit status (128 + the signal
// number when a signal ended it), or nullopt when it still runs.
std::optional<int> waitChildExit(pid_t pid, std::chrono::milliseconds timeout);

// The user plus system CPU time that process `pid` has used so far, from /proc/<pid>/stat; zero
// when that cannot be read.
std::chrono::milliseconds cpuTime(pid_t pid);

// The resident size of process `pid` in bytes, from /proc/<pid>/status; 0 when it cannot be read.
uint64_t residentBytes(pid_t pid);

// Waits until the running agent's main loop has passed a 31st tick: drops an updater status file
// that holds no status into the status directory and waits for the loop to consume it. The loop
// logs a warning about it, which also flushes the log file.
bool waitForMainLoopPass(const TempInstallRoot& root,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How often `text` stands in the agent's log file.
size_t logCount(const TempInstallRoot& root, const std::string& text);

// Waits, a main-loop pass at a time, until the agent's log holds `text` more than `seen` times
// (info lines reach the file only when a warning flushes it); false after `timeout`.
bool waitForLogLine(const TempInstallRoot& root, const std::string& text,
                    std::chrono::milliseconds timeout, size_t seen = 0);

// The agent's log line once its live capture is open.
constexpr const char* kCaptureOpenLine = "32fa8:419 driver open success";

// How long a test waits for the live capture to open. Loading the capture's programs is CPU work
// of the kernel's, in the agent's time: on a host whose every core is busy it was seen to take
// more than a minute. Still below the time a test is given, so that a capture that never opens
// fails its test.
constexpr std::chrono::seconds kCaptureOpenWait{180};

// The component level that makes the running agent log a program run through the dynamic loader
// (an item of `logging.levels`), which waitForCaptureToCatchUp needs.
constexpr const char* kLoaderRunsLogged = "9:I";

// Waits until the agent's live capture has read the events of everything this process did
// before the call: it runs a fresh program through the dynamic loader, which the agent logs when
// it reads that run, and the capture reads events in the order they happened. False after
// `timeout`. The agent must log at kLoaderRunsLogged.
bool waitForCaptureToCatchUp(const TempInstallRoot& root,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace TestSupport
