#pragma once

#include "core/config/config_observer.h"

class EventTagger;

// Switches the event tagger on or off from `tagging.enabled` after every configuration load.
class PSConfigObserver : public Agent::ConfigObserver {
public:
    // The tagger must outlive the observer's registration.
    explicit PSConfigObserver(EventTagger& tagger) : tagger_(tagger) {}

    void onConfigChanged() override;

private:
    EventTagger& tagger_;
};
