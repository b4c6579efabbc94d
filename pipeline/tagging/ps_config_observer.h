#pragma once

#include "core/config/config_observer.h"

class EventTagger;

// Switches the event tagger on or off from `tagging.enabled` after every configuration load.
class PSConfigObserver : public Agent::ConfigObserver {
public:
    // Without a tagger it switches the process-wide one, looked up at each call.
    explicit PSConfigObserver(EventTagger* tagger = nullptr) : tagger_(tagger) {}

    void onConfigChanged() override;

private:
    EventTagger* tagger_;
};
