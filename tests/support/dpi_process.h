#pragma once

// Runs the built ombrel-dpi in a network namespace of its own, the way the agent starts it: as
// root, its standard output on a pipe that the test reads, and a parent whose command line names
// the agent's program. That parent is coreutils' timeout started under the agent's program path:
// it stays the parent, passes SIGINT, SIGHUP and SIGTERM on to the helper, and ends with the
// helper's exit status (or by the helper's signal).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace TestSupport {

// Who starts the helper.
enum class DpiParent {
    AgentCommandLine,  // the stand-in parent runs under the agent's program path
    AgentExecutable,   // the stand-in parent is a copy at <tmp>/ombrel-agent/bin/ombrel, run as
                       // "ombrel"
    TestProcess,       // the test process itself
    Shell,             // a shell that runs the helper's path as a command, as a person at a
                       // root shell would
};

struct DpiOptions {
    std::vector<std::string> args;  // after argv[0]
    DpiParent parent = DpiParent::AgentCommandLine;
    std::optional<uid_t> user;  // run as this user (and its group) instead of root
    // Root still, but unable ever to hold these capabilities (dropped from the bounding set):
    // CAP_NET_RAW, say, so that packet sockets are refused to it.
    std::vector<int> withoutCapabilities;
    // Started with descriptor 0 closed instead of reading /dev/null.
    bool withoutStandardInput = false;
};

class DpiProcess {
public:
    explicit DpiProcess(DpiOptions options = {});
    // Kills whatever still runs.
    ~DpiProcess();
    DpiProcess(const DpiProcess&) = delete;
    DpiProcess& operator=(const DpiProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The process the test started: the stand-in parent, or the helper itself.
    pid_t pid() const { return pid_; }
    // The ombrel-dpi process, once it runs (-1 before).
    pid_t helperPid() const;

    // Waits until the helper runs with the ids of `uid` (it has opened its socket and dropped its
    // rights); false after `timeout`.
    bool waitUntilRunningAs(uid_t uid, std::chrono::milliseconds timeout) const;

    void signal(int signal) const;
    // Closes the test's end of the output pipe.
    void closeOutput();
    // Reads output until `bytes` have arrived in all or `timeout` has passed; returns everything
    // read so far.
    std::string readOutput(size_t bytes, std::chrono::milliseconds timeout);

    // The exit status once the process ended (128 + the signal number when a signal ended it).
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    std::string err() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::string outputSoFar_;
    std::optional<int> status_;
};

// The user id of "nobody", the helper's user after it dropped root.
uid_t nobodyUid();

// Whether process `pid` runs with `uid` as its real, effective and saved user id.
bool runsAs(pid_t pid, uid_t uid);

}  // namespace TestSupport
