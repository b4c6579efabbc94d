#include "core/config/log_level_config.h"

#include <string>

#include "core/config/config_props.h"
#include "core/logging/log_levels.h"

namespace Agent {

void applyLogLevels() { applyLogLevels(ConfigProps::instance()); }

void applyLogLevels(const ConfigProps& store) {
    const std::string levels = getConfigString(store, "logging.levels", std::string());
    if (levels.empty()) {
        return;
    }
    if (levels.size() > 1) {
        // Refuses only texts shorter than two characters; malformed items are skipped inside.
        (void)parseLogLevels(levels);
        return;
    }
    // Verbosities: trace 6, debug 5, info 4, error 2, anything else warning 3.
    int verbosity = 3;
    switch (levels[0]) {
        case 'T':
        case 't': verbosity = 6; break;
        case 'D':
        case 'd': verbosity = 5; break;
        case 'I':
        case 'i': verbosity = 4; break;
        case 'E':
        case 'e': verbosity = 2; break;
        default: break;
    }
    setAllComponentLevels(verbosity);
}

}  // namespace Agent

void LogConfigNotifier::onConfigChanged() { Agent::applyLogLevels(store_); }
