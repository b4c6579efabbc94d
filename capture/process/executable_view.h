#pragma once

#include <cstdint>
#include <string>

#include "records/process_data.h"

namespace falco {

// The view of process `pid` now, read from `procDir`: Agent when it is in the agent's own mount
// namespace and its root is the agent's, the same directory on the same mount; Other when not;
// Unknown when either cannot be read (the process is gone). Read at the exec, it tells whether the
// path the process ran names the same file for the agent.
abschema::ExecutableView executableViewOf(int64_t pid, const std::string& procDir = "/proc");

}  // namespace falco
