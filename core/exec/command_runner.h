#pragma once

// Starting external programs: a child process per call, no state kept between calls, any thread.
//
// Wait modes (every operation that waits for a child takes one):
//   below 0  wait until the child ends or stops;
//   0        look once without waiting;
//   N > 0    wait at most about N + 1 seconds.
//
// Codes of the returned Result: 0 when the child exited with status 0; the exit status (1..255)
// when it exited with another; kTimedOut, kKilledBySignal, kStopped or kNotFinished as named
// below; the system error number (with its text) when the pipe, the child or the wait failed;
// 1 with "errno=1" when the command text was refused as suspicious.
//
// A child that `run`, `spawnAndWait`, `runSilent` or `runShell` gives up on (time-out, stopped,
// not finished) is killed and reaped before the call returns, so none is left behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace CommandRunner {

constexpr int32_t kTimedOut = 1000;        // still running when the wait mode's time ran out
constexpr int32_t kKilledBySignal = 1001;  // ended by a signal
constexpr int32_t kStopped = 1002;         // stopped by a signal
constexpr int32_t kNotFinished = 1003;     // wait mode 0: had not ended at the one look

// Captured output is bounded: appending stops once this many bytes of child output were appended
// in the call (the chunk that crosses the mark is kept whole); the rest is read and dropped.
constexpr size_t kMaxCapturedOutput = 2048000;

// Runs argv[0] (a full path, no PATH search) with argv as its arguments and exactly `env` as its
// environment. Standard output and standard error both go to `output`, which is only appended to.
// Unless `quiet`, ">>>>> " + the command text + "\n" is appended first. With a wait mode N > 0
// the time limit covers the whole call, reading the output included.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int waitMode,
           bool quiet, std::string& output);

// Runs argv[0] with an empty environment and standard descriptors on /dev/null; captures nothing.
// `pid` receives the child's process id once the child exists.
Result spawnAndWait(const std::vector<std::string>& argv, int waitMode, pid_t& pid);

// spawnAndWait without the process id.
Result runSilent(const std::vector<std::string>& argv, int waitMode);

// Hands `commandLine` to "/bin/sh -c" in the agent's own environment and waits for the shell.
// A non-zero code carries the message "errno=" and the calling thread's error number.
Result runShell(const std::string& commandLine);

// True (and logged) when the text holds a backslash followed by 'x' or 'X'.
[[nodiscard]] bool isSuspiciousCommand(std::string_view text);

// Waits for the child `pid` in `waitMode`; never signals it.
Result waitForExit(pid_t pid, int waitMode);

// The time that a wait mode N > 0 gives a child: N + 1 seconds, from the start of the call.
std::chrono::seconds waitLimit(int waitMode);

// Closes the caller's descriptors above 2 (from 0 with `includeStandard`), using the listing of
// /proc/<pid>/fd; when that cannot be read, every descriptor in the range is closed instead.
// Meant for a freshly forked child: it allocates nothing.
void closeInheritedFds(pid_t pid, bool includeStandard);

// Pointers to each string's characters and a terminating null pointer, the form that program
// execution takes. The strings must outlive the result.
std::vector<char*> toArgv(const std::vector<std::string>& strings);

}  // namespace CommandRunner
