#pragma once

// The single-instance claim of the agent: a PID file holding the owner's process id, locked
// (flock) for as long as the claim lives, so that two agents starting at once cannot both win.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "shared/result.h"
#include "shared/scoped_fd.h"

class ScopedPIDFile {
public:
    // Claims `pidPath` for this process. Empty when another agent holds it (the file is locked,
    // or names a live process other than this one whose executable is `exePath`) or when the
    // file cannot be written; in both cases the agent must not start.
    static std::optional<ScopedPIDFile> create(const std::filesystem::path& pidPath,
                                               const std::filesystem::path& exePath);

    ScopedPIDFile(ScopedPIDFile&& other) noexcept;
    ScopedPIDFile(const ScopedPIDFile&) = delete;
    ScopedPIDFile& operator=(const ScopedPIDFile&) = delete;
    ScopedPIDFile& operator=(ScopedPIDFile&&) = delete;

    // Removes the file if it is still the one this object claimed, then drops the lock.
    virtual ~ScopedPIDFile();

private:
    ScopedPIDFile(std::filesystem::path path, int lockedFd);

    std::filesystem::path pidPath;
    Agent::ScopedFd fd_;  // open and flock-ed; empty once moved from
};

namespace Agent {

// True when /proc/<pid>/exe names `exePath` (compared element by element, no link resolution).
[[nodiscard]] bool processRunsExecutable(pid_t pid, const std::filesystem::path& exePath);

// Sends `signal` to `pid`, then waits for it as CommandRunner::waitForExit does. With a non-empty
// `exePath` that the process does not run: code 1 and nothing is sent.
Result killProcess(pid_t pid, int signal, int waitMode, const std::filesystem::path& exePath);
Result killProcess(pid_t pid, int signal, const std::filesystem::path& exePath);

}  // namespace Agent
