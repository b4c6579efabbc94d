#pragma once

#include <sys/types.h>

// Ties this process's life to its parent, the agent: the kernel kills it when the parent ends,
// however the parent ends. Call after the last change of ids (the kernel forgets the request when
// the credentials change). False when the request failed or the parent is no longer
// `agentPid` (it ended before the request took hold); the caller must then end.
[[nodiscard]] bool tieLifeToParent(pid_t agentPid);
