#pragma once

#include <string_view>

#include "shared/result.h"

namespace Agent {

// Leaves an uninstall order for the updater program: the status file ".uninstall_signalled"
// holding "reason=" and the order's reason, replaced whole by every order. The result is the
// status file writer's. Threads: any; keeps no state.
Result signalUninstall(std::string_view reason);

}  // namespace Agent
