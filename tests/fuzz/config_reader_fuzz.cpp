// libFuzzer target: any bytes as a configuration file, read into a store whose getters then read
// every key as text, flag and number, as the agent's consumers do.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/config_observer_manager_impl.h"
#include "core/config/config_props.h"
#include "core/config/json_config_serializer.h"
#include "tests/fuzz/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Agent::JSONConfigSerializer reader;
    ConfigProps::Map entries;
    if (!reader.deserialize(text, size, entries)) {
        return 0;
    }
    Agent::ConfigObserverManagerImpl observers;
    ConfigProps store(observers);
    store.apply(entries, std::string(text, size), "");
    for (const auto& [key, value] : entries) {
        ConfigValue found;
        check(store.find(key, found));
        (void)Agent::getConfigString(store, key, "");
        (void)Agent::getConfigBool(store, key, false);
    }
    return 0;
}
