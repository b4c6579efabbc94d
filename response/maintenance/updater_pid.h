#pragma once

#include <cstdint>

#include "shared/result.h"

class AgentPaths;

namespace Agent {

// The process id that the updater left in its PID file (AgentPaths::updaterPidFile), read as one
// decimal number after optional white space. -1 with an empty message when the file cannot be
// opened; -2 "no process id" when it does not begin with a number that can be a process id (a
// caller would otherwise signal process 0, its own process group). `pid` changes only on success.
// Threads: any.
[[nodiscard]] Result readUpdaterPid(const AgentPaths& paths, int32_t& pid);
// The same for AgentPaths::instance().
[[nodiscard]] Result readUpdaterPid(int32_t& pid);

}  // namespace Agent
