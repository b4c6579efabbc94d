#pragma once

// Helpers of the end-to-end tests that run programs under the real agent and count the digests
// their records carry: the programs' copies, the runs as `nobody` in the agent's view or in
// namespaces of its own, and the counts of right, missing and wrong digests.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace telem {
class ProcessEvent;
}

namespace TestSupport {

// The SHA-256 of the file at `path`, in hexadecimal (empty when it cannot be read).
std::string sha256Of(const std::string& path);

// A copy of the self-status program followed by `tail`, so that each copy has a digest of its own.
void writeSelfStatusCopy(const std::string& path, const std::string& tail);

// Mounts made by a test, detached in the reverse order when it goes, so that a test that fails
// leaves none behind (the agent's copies go with its namespace).
struct Mounts {
    std::vector<std::string> points;
    ~Mounts();
};

// Right, missing and wrong digests of the records counted.
struct DigestCounts {
    int right = 0;
    int missing = 0;
    int wrong = 0;

    void count(const std::string& digest, const std::string& expected) {
        ++(digest.empty() ? missing : digest == expected ? right : wrong);
    }
    int total() const { return right + missing + wrong; }
    DigestCounts& operator+=(const DigestCounts& other) {
        right += other.right;
        missing += other.missing;
        wrong += other.wrong;
        return *this;
    }
};

std::ostream& operator<<(std::ostream& out, const DigestCounts& counts);
std::string toText(const DigestCounts& counts);

// Runs `script` through `sh -c` as `nobody` in a user and mount namespace of its own: the exit
// status, or -1 when it could not be started.
int runAsNobodyInNamespaces(const std::string& script);

// Whether `nobody` may make a user and mount namespace here.
bool nobodyMakesNamespaces();

// Runs `script` through `sh -c` in the mount namespace of process `holder` (the agent's view, as
// a deployed agent shares the host's), as `nobody` or as root: the exit status, or -1 when it
// could not be started.
int runScriptInViewOf(pid_t holder, const std::string& script, bool asNobody);

// The process records in the bundles of `directory` (an agent's telemetry cache), in order.
std::vector<telem::ProcessEvent> processRecordsIn(const std::string& directory);

// The records in the bundles of `directory` whose second argument is `act` and third starts with
// `prefix`, by that third argument, with their digests.
std::map<std::string, std::vector<std::string>> digestsByRun(const std::string& directory,
                                                             const std::string& act,
                                                             const std::string& prefix);

// Seven paths, each the end of a chain of 39 links whose every target walks a long way through
// ".." before it names the next link: a command line that names them before a "-K" spends the
// sink's whole time for the paths of one command line. `variant` makes paths of other words that
// lead to the same files. makeSlowPaths makes the links in `dir`.
std::vector<std::string> slowPaths(const std::string& dir, int variant);
void makeSlowPaths(const std::string& dir);

// A number a test takes from the environment variable `name` for a longer measurement, else
// `otherwise`, its own.
int setting(const char* name, int otherwise);

// The events the kernel dropped before the agent read them, as its last capture line on drops
// in `log` says (0 when none).
uint64_t droppedEvents(const std::string& log);

// The records that the agent's process sink handed on without their digest because a loaded host
// kept it from making them in time (late, skipped or abandoned at the stop), as the line it logs
// at its stop says; 0 when it logged none.
int handedOnWithoutDigest(const std::string& log);

}  // namespace TestSupport
