/*
 * Holds the configuration map and the raw base and override texts behind a shared_mutex: getters
 * copy under a shared lock, while apply, replace, clear and resetForTesting take it exclusively.
 * apply and replace notify the observer registry only after releasing the lock. The free functions
 * in Agent read a key through find and convert its ConfigValue into a string, count, bool or tier.
 */
#include "core/config/config_props.h"

#include <mutex>
#include <utility>

#include "core/config/config_observer.h"
#include "shared/string_utils.h"

ConfigProps& ConfigProps::instance() {
    // The registry is created first, so it outlives the store at exit.
    static ConfigProps store(Agent::ConfigObserverManager::instance());
    return store;
}

ConfigProps::ConfigProps(Agent::ConfigObserverManager& observers) : observers_(observers) {}

bool ConfigProps::find(std::string_view key, ConfigValue& value) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return false;
    }
    // The value is copied out under the shared lock, so the caller keeps it after a later replace
    // swaps the map.
    value = it->second;
    return true;
}

std::string ConfigProps::baseText() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return baseText_;
}

std::string ConfigProps::overrideText() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return overrideText_;
}

void ConfigProps::clear() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // Only the values are cleared; both texts keep the last load's content and no observer is
    // notified.
    values_.clear();
}

void ConfigProps::apply(const Map& entries, const std::string& baseText,
                        const std::string& overrideText) {
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        // Merges: keys absent from `entries` keep their old values, unlike replace, which swaps
        // the whole map; observers are notified even when `entries` is empty.
        for (const auto& [key, value] : entries) {
            values_[key] = value;
        }
        baseText_ = baseText;
        overrideText_ = overrideText;
    }
    // Observers read the store through the getters, so the lock must be free by now.
    observers_.notifyAll();
}

bool ConfigProps::replace(Map entries, std::string baseText, std::string overrideText) {
    const bool filled = !entries.empty();
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        values_.swap(entries);
        // An empty map still replaces the values but leaves both texts as they were.
        if (filled) {
            baseText_.swap(baseText);
            overrideText_.swap(overrideText);
        }
    }
    // `entries` now holds the previous content; it is released here, outside the lock.
    if (filled) {
        observers_.notifyAll();
    }
    return filled;
}

// Sets all three parts without notifying observers.
void ConfigProps::resetForTesting(Map entries, std::string baseText, std::string overrideText) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    values_.swap(entries);
    baseText_.swap(baseText);
    overrideText_.swap(overrideText);
}

namespace Agent {

std::string getConfigString(std::string_view key, const std::string& defaultValue) {
    return getConfigString(ConfigProps::instance(), key, defaultValue);
}

std::string getConfigString(const ConfigProps& store, std::string_view key,
                            const std::string& defaultValue) {
    ConfigValue value;
    if (!store.find(key, value)) {
        return defaultValue;
    }
    switch (value.kind) {
        case ConfigValue::kText: return value.text;
        // Integers and bools come back as decimal text: 42 gives "42", true gives "1".
        case ConfigValue::kInteger: return std::to_string(value.number);
        case ConfigValue::kBool: return value.flag ? "1" : "0";
        default: return defaultValue;
    }
}

int64_t getConfigCount(std::string_view key, int64_t defaultValue) {
    return getConfigCount(ConfigProps::instance(), key, defaultValue);
}

int64_t getConfigCount(const ConfigProps& store, std::string_view key, int64_t defaultValue) {
    const std::string text = getConfigString(store, key, "");
    // At most 18 digits, so that the count cannot overflow.
    if (text.empty() || text.size() > 18) {
        return defaultValue;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return defaultValue;
        }
        value = value * 10 + (c - '0');
    }
    // Only plain decimal digits count, and zero counts as unset: "0042" gives 42, while "0", "-5"
    // or "4k" give the default.
    return value == 0 ? defaultValue : value;
}

bool getConfigBool(std::string_view key, bool defaultValue) {
    return getConfigBool(ConfigProps::instance(), key, defaultValue);
}

bool getConfigBool(const ConfigProps& store, std::string_view key, bool defaultValue) {
    ConfigValue value;
    if (!store.find(key, value)) {
        return defaultValue;
    }
    switch (value.kind) {
        case ConfigValue::kBool: return value.flag;
        case ConfigValue::kInteger: return value.number != 0;
        // Text is compared after upper-casing, so "true" and "True" give true; any other text,
        // such as "yes", gives false rather than the default.
        case ConfigValue::kText: {
            const std::string upper = toUpper(value.text);
            return upper == "TRUE" || upper == "1";
        }
        default: return defaultValue;
    }
}

int getConfigTier() { return getConfigTier(ConfigProps::instance()); }

int getConfigTier(const ConfigProps& store) {
    const std::string tier = getConfigString(store, "tier", std::string());
    if (tier.empty()) {
        return 0;
    }
    // Only the first letter decides: "high" gives 7, "Low" gives 1, any other text gives 0.
    switch (tier[0]) {
        case 'H':
        case 'h': return 7;
        case 'L':
        case 'l': return 1;
        default: return 0;
    }
}

}  // namespace Agent
