#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/non_copyable.h"
#include "shared/result.h"
#include "shared/scoped_fd.h"

// How a child program ended.
struct HelperEnd {
    enum class Kind {
        Exited,     // `value` is its exit status
        Signalled,  // `value` is the signal that ended it
        Unknown,    // it could not be waited for
    };
    Kind kind = Kind::Unknown;
    int value = 0;
    // Ended by the signal that stop() sent, not by itself or by someone else.
    bool requested = false;

    // "exited with status 1", "killed by signal 9 (SIGKILL)", "ended in an unknown way".
    std::string describe() const;
};

// A child program whose standard output comes back on a pipe. The program runs without a shell,
// so nothing in its path is interpreted, and with exactly the environment given.
// Threads: one owner calls everything.
class HelperProcess : NonCopyable {
public:
    // How long stop() lets a running child end on SIGTERM before it kills it.
    static constexpr int kStopGraceMs = 1000;

    HelperProcess() = default;
    ~HelperProcess() { (void)stop(0); }

    // Starts `program` without arguments, standard input and standard error on /dev/null, all
    // other descriptors of this process closed. Code 0, or the system error number of the failed
    // pipe or fork (a program that cannot be executed ends at once with status 127 instead).
    Result start(const std::string& program, const std::vector<std::string>& environment);

    bool running() const { return outputFd_.valid(); }
    // The reading end of the child's standard output; -1 when none is open.
    int outputFd() const { return outputFd_.get(); }
    // The child's process id; -1 when there is none.
    pid_t pid() const { return pid_; }

    // Whether the child is held stopped (by a stop signal or a tracer) right now.
    bool isStopped() const;

    // Closes the pipe, gives the child up to `endWaitMs` to end by itself, then ends it if it
    // still runs (SIGTERM, SIGKILL after the grace period) and reaps it. Returns within about
    // `endWaitMs` plus the grace period; leaves no child behind. Says how the child ended (Unknown
    // with nothing to stop).
    HelperEnd stop(int endWaitMs);

private:
    pid_t pid_ = -1;
    Agent::ScopedFd outputFd_;
};
