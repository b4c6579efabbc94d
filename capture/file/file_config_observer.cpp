/*
 * Keeps one process-wide path-rule engine loaded from the base configuration text, and decides per
 * path whether a file event is reported. instance builds the observer once, does the first load,
 * then registers it so that every later configuration load reloads the engine through
 * onConfigChanged.
 */
#include "capture/file/file_config_observer.h"

#include <list>
#include <utility>

#include "core/config/config_props.h"
#include "core/logging/log.h"

namespace falco {

namespace {
constexpr Agent::LogSite kLog{Agent::LogComponent::FileEvents, 0x36535};
}  // namespace

std::shared_ptr<FileConfigObserver> FileConfigObserver::instance() {
    static const std::shared_ptr<FileConfigObserver> rules = [] {
        auto made = std::make_shared<FileConfigObserver>(
            PathFilterEngine::create(), [] { return ConfigProps::instance().baseText(); });
        // The constructor loads nothing, so this call gives the shared engine its rules before any
        // caller receives the observer.
        made->applyConfig();
        Agent::ConfigObserverManager::instance().add(made);
        return made;
    }();
    return rules;
}

std::shared_ptr<PathFilterEngine> FileConfigObserver::getEngine() { return instance()->engine(); }

FileConfigObserver::FileConfigObserver(std::shared_ptr<PathFilterEngine> engine,
                                       std::function<std::string()> baseConfigText)
    : engine_(std::move(engine)), baseConfigText_(std::move(baseConfigText)) {}

void FileConfigObserver::onConfigChanged() { applyConfig(); }

void FileConfigObserver::applyConfig() {
    // The text is fetched on every apply, so a reload sees the configuration as last loaded.
    const Result result = engine_->load(baseConfigText_());
    if (!result.ok()) {
        // A failed load is only logged, because onConfigChanged cannot return it.
        OMBREL_LOG('W', kLog, "{:02d} {:x}:127 {} {}", result.code, result.message);
    }
    // The listing shows the lists in force after the load, whether it succeeded or not.
    for (const PathFilterRule& rule : engine_->getWriteRules()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:133 {}", PathFilterEngine::formatRule(rule));
    }
    for (const PathFilterRule& rule : engine_->getReadRules()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:136 {}", PathFilterEngine::formatRule(rule));
    }
    for (const PathFilterRule& rule : engine_->getLinkedRules()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:139 {}", PathFilterEngine::formatRule(rule));
    }
}

bool FileConfigObserver::shouldReport(const std::string& path, int operation) const {
    if (path.empty()) {
        return false;
    }
    // The capture library could not place the path: reported rather than silently lost.
    if (path[0] != '/') {
        return true;
    }
    PathFilterRule matched;
    switch (operation) {
        case kWrite:
            // A write is reported only when a write rule matches and a linked rule under that
            // rule's id also matches. When no write rule matches, the linked rules are never
            // consulted.
            return engine_->matchWrite(path, matched) &&
                   engine_->matchLinked(matched.id, path, matched);
        case kRead: return engine_->matchRead(path, matched);
        // Any other operation code, such as 2, reports nothing.
        default: return false;
    }
}

bool FileConfigObserver::hasReadRules() const { return engine_->hasReadRules(); }

}  // namespace falco
