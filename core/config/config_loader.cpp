/*
 * Reads the base configuration file and an optional override file as JSON, keeps only the override
 * keys on a fixed permit list, and swaps the merged map and both raw texts into a ConfigProps
 * store under one process-wide lock. The raw override text kept in the store is what
 * overrideConfigChanged later compares the file against. Both paths read through readConfigText,
 * so both are capped at kMaxConfigFileBytes.
 */
#include "core/config/config_loader.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/config/json_config_serializer.h"
#include "core/logging/log.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Config, 0x4815};
constexpr LogSite kCoreLog{LogComponent::Core, 0x4815};

// Serialises whole loads (read and swap): without it a slow load of an older file text could swap
// its content in after a newer load had finished.
std::mutex& loadLock() {
    static std::mutex lock;
    return lock;
}

bool fileExists(std::string_view path) {
    return !path.empty() && FSUtils::pathExists(std::string(path));
}

// Reads one byte past the limit so that an over-long file is refused instead of being cut.
Result readConfigText(std::string_view path, std::string& text) {
    std::string content;
    // With the limit at 32768, a 40000-byte file yields 32769 bytes and is refused below, while a
    // file of exactly 32768 bytes passes.
    Result read = FSUtils::readFile(path, kMaxConfigFileBytes + 1, content);
    if (!read.ok()) {
        return read;
    }
    if (content.size() > kMaxConfigFileBytes) {
        return Result(
            -1, "file too large: more than " + std::to_string(kMaxConfigFileBytes) + " bytes");
    }
    text = std::move(content);
    return Result();
}

}  // namespace

Result parseConfigFile(std::string_view path, ConfigProps::Map& entries, std::string& raw) {
    std::string text;
    Result read = readConfigText(path, text);
    if (!read.ok()) {
        return read;
    }
    auto serializer = std::make_shared<JSONConfigSerializer>();
    if (!serializer->deserialize(text.data(), text.size(), entries)) {
        return Result(-1, std::string());
    }
    raw = std::move(text);
    return Result();
}

bool isOverridePermitted(const std::string& key) {
    static const char* const kPermitted[] = {
        "logging.levels",        "logging.updater_levels", "comms.debug_audit_sent",
        "netflow.aggregate.dns", "observers.pcap.enabled", "exit.event.disable",
        "diagnostics.interval",
    };
    for (const char* permitted : kPermitted) {
        if (key == permitted) {
            return true;
        }
    }
    return false;
}

Result loadConfig(std::string_view basePath, std::string_view overridePath) {
    return loadConfig(basePath, overridePath, ConfigProps::instance());
}

Result loadConfig(std::string_view basePath, std::string_view overridePath, ConfigProps& store) {
    // Held across reading, merging and replace, so observers are notified while it is still held;
    // an observer that itself called loadConfig would try to take this lock again on the same
    // thread.
    std::lock_guard<std::mutex> guard(loadLock());

    // A missing base file leaves the store unchanged, even when the override file exists.
    if (!fileExists(basePath)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:133 not found '{}'", basePath);
        return Result(-1, std::string());
    }

    ConfigProps::Map merged;
    std::string baseText;
    Result parsed = parseConfigFile(basePath, merged, baseText);
    if (!parsed.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:141 {} {}", parsed.code, parsed.message);
        return Result(-1, std::string());
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:146 {}", merged.size());  // settings in the base file

    ConfigProps::Map overrides;
    std::string overrideText;
    // A missing or unparsable override is not an error and the load goes on; overrideText stays
    // empty unless this parse succeeds, so the store then records no override text.
    if (fileExists(overridePath)) {
        Result parsedOverride = parseConfigFile(overridePath, overrides, overrideText);
        if (!parsedOverride.ok()) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:156 {} {}", parsedOverride.code,
                       parsedOverride.message);
        }
    }

    // Each permitted key replaces the base value or adds a new one.
    for (auto& [key, value] : overrides) {
        if (isOverridePermitted(key)) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:167 using '{}'", escapeForLog(key));
            merged[key] = std::move(value);
        } else {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:163 not permitted '{}'", escapeForLog(key));
        }
    }

    // The result of replace is not checked: a base file that parses to no entries empties the
    // store's values, keeps its previous texts, notifies no observer, and the load still returns
    // success.
    store.replace(std::move(merged), std::move(baseText), std::move(overrideText));
    return Result();
}

bool overrideConfigChanged(std::string_view overridePath) {
    return overrideConfigChanged(overridePath, ConfigProps::instance());
}

bool overrideConfigChanged(std::string_view overridePath, const ConfigProps& store) {
    // Counts as changed even when the last load also had no override file.
    if (!fileExists(overridePath)) {
        return true;
    }
    std::string text;
    Result read = readConfigText(overridePath, text);
    if (!read.ok()) {
        OMBREL_LOG('E', kCoreLog, "{:02d} {:x}:364 {} {}", read.code, read.message);
        // A read failure, including an oversized file, never counts as a change.
        return false;
    }
    // Compared exactly: a change of letter case is a change of setting ("3:d" to "3:D" turns
    // component 3 from info to debug).
    return text != store.overrideText();
}

}  // namespace Agent
