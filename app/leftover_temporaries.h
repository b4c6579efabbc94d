#pragma once

// What a run of the agent that died between creating a temporary file and renaming it into place
// left behind, removed at the next start.

#include <string>
#include <vector>

class AgentPaths;

namespace Agent {

// Removes the agent's own temporaries from the folders it writes files into by replacement
// (<root>/etc, <root>/var/status, <root>/var/isolation): the ".<name>.tmp-XXXXXX" files of a
// replacement and a configuration text never checked ("agent.conf.pending"). Only regular files
// of this process's user are removed, and only in folders of its own reached without following
// links. Returns the paths removed. Call it once the PID file is claimed, so that no other agent
// is writing there.
std::vector<std::string> removeLeftoverTemporaries(const AgentPaths& paths);

}  // namespace Agent
