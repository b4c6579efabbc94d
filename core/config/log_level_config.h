#pragma once

// Per-component log thresholds taken from the configuration key `logging.levels`.

#include "core/config/config_observer.h"

namespace Agent {

// Applies `logging.levels`: one character sets every component (T, D, I, E in either case; any
// other character warning), a longer text is the per-component list. A missing or empty value
// leaves the thresholds as they are.
void applyLogLevels();

}  // namespace Agent

// Re-applies the log levels after every configuration load.
class LogConfigNotifier : public Agent::ConfigObserver {
public:
    void onConfigChanged() override;
};
