#pragma once

// Runs a piece of test code in a forked child, for code that changes process-wide state once and
// for all (the logger, resource limits, signal dispositions). The child's function returns an empty
// text when everything held, or a description of what went wrong.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// The child's text, or a description of how the child ended abnormally (signal, time-out, exit
// status). Must be called while the test process runs no other threads.
std::string runInChildProcess(const std::function<std::string()>& body,
                              std::chrono::seconds timeout = std::chrono::seconds(60));

// Waits for the forked `child` to end: an empty text when it exited with status 0, otherwise
// how it ended (the failing step a test's child reports by its exit status is read from it).
std::string endOfChild(pid_t child);

// Runs `argv` (the program looked up in PATH when it has no slash) as a child and waits for its
// end; its pid, or -1 when it could not be started. `status` gets its wait status.
pid_t runProgram(const std::vector<std::string>& argv, int* status = nullptr);

// The same with the user and group "nobody" (65534) and no supplementary groups: what any local
// user may do.
pid_t runProgramAsNobody(const std::vector<std::string>& argv, int* status = nullptr);

// A real process of a known executable: `program` (sleep, or a copy of it under another name)
// run with the argument 30, ended and reaped when the object goes. The constructor returns once
// the child runs `program` (pid -1 when it could not be started).
class Sleeper {
public:
    explicit Sleeper(const std::filesystem::path& program = "/bin/sleep");
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// For the child between fork and exec (async-signal-safe only: the test process may run threads):
// writes "<what>: <errno text>" to standard error and ends the child with status 127.
[[noreturn]] void childFail(const char* what);

// The NUL-terminated pointer array of `strings` for exec; valid while `strings` lives unchanged.
std::vector<char*> execPointers(std::vector<std::string>& strings);

}  // namespace TestSupport
