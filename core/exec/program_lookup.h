#pragma once

// Where the program paths of command lines lead, looked up with a bounded cost: the lookups run in
// helper processes, each waited for until a deadline, and what they may cost together is budgeted.
// A path chosen by a local user may lead through a long chain of links, or into a file system
// that never answers (a FUSE server holding its replies, a hung network mount). A process stuck in
// such a lookup cannot be interrupted: the kernel waits for the file system's answer even past a
// kill, and a thread of the agent stuck so would keep the agent itself from ending. A helper is a
// process of its own, so one stuck is left behind until its file system answers, and the agent
// still ends when it is asked to.
//
// Storms of like command lines would spend the budgets on the same few paths, and a path judged
// the agent's for want of time hides another program's key. So an answer is kept for a second
// where only root can change where its path leads (see onlyRootCanRepoint; the helper checks it
// beside its lookup) and given again within that second without a helper. Paths come from
// outside: the answers kept are bounded in number and in bytes, the oldest making way.
//
// Threads: any thread may call; each lookup takes a helper of its own. The helpers are started on
// first need and ended (those stuck, once their file system answers) with the object.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/exec/program_path.h"
#include "core/text/credential_text.h"
#include "shared/mutex.h"
#include "shared/non_copyable.h"
#include "shared/scoped_fd.h"
#include "shared/thread_annotations.h"

namespace Agent {

class ProgramLookup : NonCopyable {
public:
    // The lookup a helper makes for an absolute path, as resolvePathInto. It runs in a forked child
    // of a threaded process: only async-signal-safe calls, no allocation.
    using Resolve = ssize_t (*)(const char* path, char* out, size_t size);
    // Whether only root can change where an absolute path leads, as onlyRootCanRepoint; made in
    // the helper beside the lookup, with the same limits.
    using Settled = bool (*)(const char* path);

    struct Limits {
        // What the lookups of one command line may keep their caller waiting, together.
        std::chrono::microseconds perCommandLine{5000};
        // What all lookups may keep their callers waiting in one second, together.
        std::chrono::microseconds perSecond{50000};
        // Helper processes at most, those still in a lookup that was given up included: once that
        // many are stuck, no lookup is made until one of them answers.
        size_t helpers = 4;
        Resolve resolve = resolvePathInto;
        Settled settled = onlyRootCanRepoint;
        // The answers kept for a second: at most so many, holding at most so many bytes of
        // paths together.
        size_t keptAnswers = 512;
        size_t keptBytes = 256 * 1024;
    };

    struct Statistics {
        uint64_t answered = 0;  // lookups answered in time
        uint64_t timedOut = 0;  // lookups given up at their deadline
        uint64_t refused = 0;   // lookups not made: no time left, or no helper free
        uint64_t kept = 0;      // answered again from those kept for a second, without a helper
        size_t helpers = 0;     // helper processes alive
        size_t stuck = 0;       // of them, in a lookup given up on that has not answered yet
    };

    explicit ProgramLookup(Limits limits);
    // Ends the helpers: at once those free, the stuck ones once their lookup returns.
    ~ProgramLookup();

    // The agent's lookup, with the default limits.
    static ProgramLookup& instance();

    // Starts a helper now, where none is alive yet. A helper started at a lookup costs that lookup
    // a fork of the whole agent, which a loaded host stretches past a command line's time: the
    // agent starts one before its capture opens, when nothing waits on it.
    void prepare();

    // A resolver for the program words of one command line (see ProgramResolver), relative paths
    // taken from the folder `cwd`, which must outlive it. It answers where a path leads, empty
    // when the path leads to no file or is no path, and nullopt when that could not be told within
    // the command line's or the second's time, or with every helper stuck.
    ProgramResolver resolverFor(std::string_view cwd);

    Statistics statistics() const;

private:
    struct Helper {
        pid_t pid = -1;
        ScopedFd socket;
        // A stuck helper's lookup given up on: its answer, when it comes within the second, is
        // kept like one in time.
        std::string asked;
        int64_t askedNs = 0;
    };

    struct KeptAnswer {
        std::string file;
        int64_t askedNs = 0;  // when the lookup that gave it began
    };

    // Where the absolute `path` leads, waiting at most `leftNs` (reduced by the time taken).
    std::optional<std::string> lookup(const std::string& path, int64_t& leftNs);
    // Keeps `file` as the answer for `path`, asked at `askedNs`, making way in the bounds.
    void keep(const std::string& path, const std::string& file, int64_t askedNs) REQUIRES(mutex_);
    using KeptAnswers = std::unordered_map<std::string, KeptAnswer>;
    bool roomFor(size_t bytes) const REQUIRES(mutex_);
    KeptAnswers::iterator forget(KeptAnswers::iterator answer) REQUIRES(mutex_);
    // A helper free for one lookup: one idle, one stuck that has answered by now, or a new one;
    // false when every helper allowed is busy or stuck.
    bool takeHelper(Helper& helper);
    // Takes back the stuck helpers that have answered, keeping the answers that may be kept; ends
    // those that have gone.
    void reclaimStuck() REQUIRES(mutex_);
    void endHelper(Helper helper) REQUIRES(mutex_);
    void reapEnded() REQUIRES(mutex_);
    static bool startHelper(Resolve resolve, Settled settled, Helper& helper);

    const Limits limits_;
    mutable Mutex mutex_;  // guards the helpers, the second's budget, the answers kept, the counts
    std::vector<Helper> idle_ GUARDED_BY(mutex_);
    std::vector<Helper> stuck_ GUARDED_BY(mutex_);
    std::vector<pid_t> ended_ GUARDED_BY(mutex_);  // killed, not yet reaped
    size_t alive_ GUARDED_BY(mutex_) = 0;          // idle, stuck and in use
    int64_t secondStartNs_ GUARDED_BY(mutex_) = 0;
    int64_t secondSpentNs_ GUARDED_BY(mutex_) = 0;
    Statistics counts_ GUARDED_BY(mutex_);
    KeptAnswers kept_ GUARDED_BY(mutex_);
    size_t keptBytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace Agent
