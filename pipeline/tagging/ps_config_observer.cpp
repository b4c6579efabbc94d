/*
 * Reads `tagging.enabled` after each configuration load, with true as the lookup's fallback, logs
 * it and switches the event tagger to match.
 */
#include "pipeline/tagging/ps_config_observer.h"

#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "pipeline/tagging/event_tagger.h"

namespace {
constexpr Agent::LogSite kLog{Agent::LogComponent::Tagging, 0xaa87};
}  // namespace

void PSConfigObserver::onConfigChanged() {
    const bool enabled = Agent::getConfigBool("tagging.enabled", true);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:64 {}", enabled);  // tagging.enabled after a load
    // Applied on every load, even when the value has not changed.
    tagger_.setEnabled(enabled);
}
