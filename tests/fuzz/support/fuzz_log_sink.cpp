// The fuzz targets run the parsers without the agent's logger: a line that passes the level check
// is formatted as in the agent and then dropped.

#include "core/logging/log.h"

namespace Agent {

void writeLogLine(char /*letter*/, std::string_view /*message*/) {}

}  // namespace Agent
