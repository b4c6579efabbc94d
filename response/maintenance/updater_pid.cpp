#include "response/maintenance/updater_pid.h"

#include <fstream>
#include <limits>

#include "core/paths/agent_paths.h"

namespace Agent {

Result readUpdaterPid(const AgentPaths& paths, int32_t& pid) {
    std::ifstream file(paths.updaterPidFile());
    if (!file.is_open()) {
        return Result(-1, "");
    }
    // Wider than a process id, so that an overflow shows as a value out of range.
    int64_t number = 0;
    if (!(file >> number) || number <= 0 || number > std::numeric_limits<int32_t>::max()) {
        return Result(-2, "no process id");
    }
    pid = static_cast<int32_t>(number);
    return Result();
}

Result readUpdaterPid(int32_t& pid) { return readUpdaterPid(AgentPaths::instance(), pid); }

}  // namespace Agent
