#pragma once

// A program kept running for a test, so that its process's link to its executable can be looked at,
// and the executable files such tests run.

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/non_copyable.h"

namespace TestSupport {

// Runs `argv` (argv[0] a path) and keeps it running until destroyed, then kills and reaps it.
// Once constructed the child runs the program (the spawn returns after the exec).
class RunningProgram : private NonCopyable {
public:
    explicit RunningProgram(const std::vector<std::string>& argv);
    ~RunningProgram();

    // -1 when the program could not be started.
    pid_t pid() const { return pid_; }
    // The inode of the executable the process runs (through its own link), 0 when none.
    uint64_t executableInode() const;
    void stop();

private:
    pid_t pid_ = -1;
};

// Writes an executable copy of the system's `sleep` to `path`, followed by `tail` and then
// extended with a hole to `size` bytes when that is larger: a program that runs as `sleep` does,
// with a digest and a size of the test's choosing. Returns the path.
std::string writeSleepProgram(const std::string& path, const std::string& tail = {},
                              off_t size = 0);

}  // namespace TestSupport
