#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/non_copyable.h"
#include "shared/result.h"

// A child program whose standard output comes back on a pipe. The program runs without a shell,
// so nothing in its path is interpreted, and with exactly the environment given.
// Threads: one owner calls everything.
class HelperProcess : NonCopyable {
public:
    // How long stop() lets a running child end on SIGTERM before it kills it.
    static constexpr int kStopGraceMs = 1000;

    HelperProcess() = default;
    ~HelperProcess() { stop(); }

    // Starts `program` without arguments, standard input and standard error on /dev/null, all
    // other descriptors of this process closed. Code 0, or the system error number of the failed
    // pipe or fork (a program that cannot be executed ends at once with status 127 instead).
    Result start(const std::string& program, const std::vector<std::string>& environment);

    bool running() const { return outputFd_ >= 0; }
    // The reading end of the child's standard output; -1 when none is open.
    int outputFd() const { return outputFd_; }

    // Closes the pipe, then ends the child if it still runs (SIGTERM, SIGKILL after the grace
    // period) and reaps it. Returns within about the grace period; leaves no child behind.
    void stop();

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;
};
