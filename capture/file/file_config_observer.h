#pragma once

// The file path rules as the file observer asks them: the path-rule engine loaded from agent.conf,
// reloaded after every configuration load, and the decision whether a path is reported.
//
// Threads: shouldReport and hasReadRules on the capture event loop; onConfigChanged on the thread
// that loaded the configuration. The engine's own mutex keeps them apart.

#include <functional>
#include <memory>
#include <string>

#include "capture/file/path_filter_engine.h"
#include "core/config/config_observer.h"

namespace falco {

class FileConfigObserver : public Agent::ConfigObserver {
public:
    // Rule operations.
    static constexpr int kWrite = 1;  // writes, creations and other changes: write and linked rules
    static constexpr int kRead = 5;   // reads: read rules

    // The process-wide rules, made on first use: loaded from the base configuration text in force
    // and registered for every later configuration load.
    static std::shared_ptr<FileConfigObserver> instance();
    // The process-wide engine.
    static std::shared_ptr<PathFilterEngine> getEngine();

    // Rules of `engine`, loaded from the text that `baseConfigText` returns (agent.conf as last
    // loaded, without the local override). Nothing is loaded until applyConfig.
    FileConfigObserver(std::shared_ptr<PathFilterEngine> engine,
                       std::function<std::string()> baseConfigText);

    void onConfigChanged() override;

    // Loads the rules from the configuration text and lists them at debug level.
    void applyConfig();

    // An empty path is never reported and a relative one always; an absolute path by the write
    // rules and the linked rules of the deciding write rule (kWrite), or by the read rules (kRead).
    [[nodiscard]] bool shouldReport(const std::string& path, int operation) const;

    // Whether any read rule is configured: without one, reads are not looked at.
    [[nodiscard]] bool hasReadRules() const;

    const std::shared_ptr<PathFilterEngine>& engine() const { return engine_; }

private:
    const std::shared_ptr<PathFilterEngine> engine_;
    const std::function<std::string()> baseConfigText_;
};

}  // namespace falco
