#pragma once

// The process-wide configuration store: the merged settings of agent.conf and the local override
// file, as top-level key to typed value, plus the raw texts of both files. Everything else in the
// agent reads settings through the getters below; loading lives in config_loader.h.

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/config/config_value.h"
#include "shared/non_copyable.h"

namespace Agent {
class ConfigObserverManager;
}  // namespace Agent

// Threads: any; readers share the lock, and the loading thread (the main thread or the server
// channel's receive thread) takes it alone for each change.
class ConfigProps : private NonCopyable {
public:
    // Keys compare byte by byte; lookups by string_view need no copy of the key.
    using Map = std::map<std::string, ConfigValue, std::less<>>;

    // The process-wide store, created on first use; it notifies the process-wide observer registry.
    static ConfigProps& instance();

    // An empty store that notifies `observers` after every change that fills it. The agent uses
    // instance(); tests build their own.
    explicit ConfigProps(Agent::ConfigObserverManager& observers);
    ~ConfigProps() = default;

    // Copies the key's value out; false when the key is absent.
    [[nodiscard]] bool find(std::string_view key, ConfigValue& value) const;

    // The raw texts of the base and override files of the last load that filled the store; the
    // override text is empty when there was no override file or it did not parse.
    std::string baseText() const;
    std::string overrideText() const;

    // Empties the values; the raw texts stay.
    void clear();

    // Sets every entry (inserting or replacing) and both raw texts, then notifies the configuration
    // observers once the lock is released.
    void apply(const Map& entries, const std::string& baseText, const std::string& overrideText);

    // Replaces the whole content in one step, so that no reader ever sees a half-loaded or empty
    // store during a reload. An empty `entries` empties the store, keeps the raw texts and notifies
    // nobody; otherwise the texts are replaced and the observers notified after the lock is
    // released. Returns whether the observers were notified.
    bool replace(Map entries, std::string baseText, std::string overrideText);

    // Test seam: sets the content directly, without notifying anyone. Not for agent code.
    void resetForTesting(Map entries = {}, std::string baseText = {},
                         std::string overrideText = {});

private:
    Agent::ConfigObserverManager& observers_;
    mutable std::shared_mutex lock_;  // guards values_, baseText_ and overrideText_
    Map values_;
    std::string baseText_;
    std::string overrideText_;
};

namespace Agent {

// The getters read ConfigProps::instance(); each has a twin that reads the store it is given.

// Text: the text; integer: decimal; bool: "1" or "0"; the default when the key is absent.
std::string getConfigString(std::string_view key, const std::string& defaultValue);
std::string getConfigString(const ConfigProps& store, std::string_view key,
                            const std::string& defaultValue);

// A positive count given as an integer or a decimal text; the default when absent, zero, negative
// or anything else.
int64_t getConfigCount(std::string_view key, int64_t defaultValue);
int64_t getConfigCount(const ConfigProps& store, std::string_view key, int64_t defaultValue);

// Bool: the flag; integer: not 0; text: "TRUE" or "1" in any letter case; the default when absent.
[[nodiscard]] bool getConfigBool(std::string_view key, bool defaultValue);
[[nodiscard]] bool getConfigBool(const ConfigProps& store, std::string_view key, bool defaultValue);

// The capture tier from `tier`: 7 when it starts with H or h, 1 with L or l, 0 otherwise.
int getConfigTier();
int getConfigTier(const ConfigProps& store);

}  // namespace Agent
