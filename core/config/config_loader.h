#pragma once

// Loading agent.conf and the local override file into the configuration store.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/config/config_props.h"
#include "shared/result.h"

namespace Agent {

// Configuration files longer than this are refused as too large.
constexpr size_t kMaxConfigFileBytes = 32768;

// Loads the base file and, when `overridePath` names an existing file, merges the override's
// permitted keys over it, then replaces the content of `store` (ConfigProps::instance() when not
// given) in one step and notifies its observers (unless the merged result is empty). Code 0 on
// success; -1 with an empty message when the base file is missing, unreadable, too large or not a
// JSON object; the store is then left as it was. Whole loads are serialised against each other.
Result loadConfig(std::string_view basePath, std::string_view overridePath);
Result loadConfig(std::string_view basePath, std::string_view overridePath, ConfigProps& store);

// Reads one configuration file into `entries` and, on success, its text into `raw`. A read
// failure returns the reader's code and message (and a file over kMaxConfigFileBytes -1 with a
// message saying so), leaving both outputs untouched; text that does not convert gives -1 with an
// empty message, `raw` untouched.
Result parseConfigFile(std::string_view path, ConfigProps::Map& entries, std::string& raw);

// The keys the override file may set (exact, case-sensitive).
[[nodiscard]] bool isOverridePermitted(const std::string& key);

// Whether the override file differs from the override text of the last load into `store`
// (ConfigProps::instance() when not given), byte for byte: letter case counts. True when the
// file is absent; false (and logged) when it cannot be read.
[[nodiscard]] bool overrideConfigChanged(std::string_view overridePath);
[[nodiscard]] bool overrideConfigChanged(std::string_view overridePath, const ConfigProps& store);

}  // namespace Agent
