#pragma once

// A script run through an interpreter shows up only as the interpreter's image; the script itself
// is a file the interpreter opens. The process observer registers such runs here, and for the next
// 5 seconds the file observer reports up to five opens of that process outside the system
// directories, even when the path rules reject them, so that the script gets hashed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace falco {
namespace special {

// Threads: any; one mutex guards the watched processes.
class ProcessFileWatcher {
public:
    static constexpr uint64_t kWatchWindowNs = 5'000'000'000ULL;
    static constexpr int32_t kOpensPerProcess = 5;
    static constexpr uint32_t kPurgeEveryWatchCalls = 200;
    // Anyone may start interpreters, each under a path of their choosing, faster than the window
    // lets their entries go, and the periodic purge waits for more starts. Past this many watched
    // processes the ones whose window is over go, then those that started first, down to three
    // quarters of it.
    static constexpr size_t kMaxWatched = 1024;

    // The process-wide watcher, made on first use.
    static ProcessFileWatcher& instance();

    // The executable is a shell (bash, sh, dash, rbash, pwsh) or a python or perl of any version.
    static bool isInterpreter(const std::string& exePath);

    // One of the arguments after the program names a script: the first one that is empty or not an
    // option decides yes, an exact "-c" (inline program text) decides no.
    static bool hasScriptArgument(const std::vector<std::string>& args);

    // Whether an open by `pid` at `time` (ns) is to be reported.
    virtual bool shouldReportOpen(uint64_t time, int64_t pid, const std::string& path) = 0;

    // Starts (or restarts) watching `pid` from its program start at `startTime` (ns).
    virtual void watch(uint64_t startTime, int64_t pid, const std::string& exePath) = 0;

    // Forgets every watched process.
    virtual void clear() = 0;

    // Drops the entries older than the window at `now`; `before` gets the count before, the result
    // is the count after.
    virtual size_t expire(uint64_t now, size_t& before) = 0;

    virtual ~ProcessFileWatcher() = default;
};

}  // namespace special
}  // namespace falco
