#pragma once

// A tmpfs over /var/log in a mount namespace of its own, kept alive by a child process that only
// waits. Agents started with it (AgentOptions::varLog) see that tmpfs as /var/log, so a test
// controls the system logs the agent reads and the host's real logs are never touched. The files
// outlive the agents started with it, so a test can restart the agent over the same logs; they go
// when the object goes.

#include <sys/types.h>

#include <filesystem>

namespace TestSupport {

class PrivateVarLog {
public:
    PrivateVarLog();
    // Ends the holder; the tmpfs goes with its last user.
    ~PrivateVarLog();
    PrivateVarLog(const PrivateVarLog&) = delete;
    PrivateVarLog& operator=(const PrivateVarLog&) = delete;

    // False when the namespace or the tmpfs could not be made (the test should skip).
    bool ok() const { return holder_ > 0; }

    // The process whose mount namespace holds the tmpfs.
    pid_t holder() const { return holder_; }

    // The tmpfs as this process reaches it, through the holder's root.
    std::filesystem::path dir() const;

private:
    pid_t holder_ = -1;
};

}  // namespace TestSupport
