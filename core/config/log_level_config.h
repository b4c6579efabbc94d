#pragma once

// Per-component log thresholds taken from the configuration key `logging.levels`.

#include "core/config/config_observer.h"

class ConfigProps;

namespace Agent {

// Applies `logging.levels` of `store` (ConfigProps::instance() when not given): one character sets
// every component (T, D, I, E in either case; any other character warning), a longer text is the
// per-component list. A missing or empty value leaves the thresholds as they are.
void applyLogLevels();
void applyLogLevels(const ConfigProps& store);

}  // namespace Agent

// Re-applies the log levels of `store` after every configuration load.
class LogConfigNotifier : public Agent::ConfigObserver {
public:
    explicit LogConfigNotifier(const ConfigProps& store) : store_(store) {}

    void onConfigChanged() override;

private:
    const ConfigProps& store_;
};
