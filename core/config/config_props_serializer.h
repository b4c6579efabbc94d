#pragma once

#include <cstddef>

#include "core/config/config_props.h"

namespace Agent {

// Converts the text of one configuration file into store entries.
class ConfigPropsSerializer {
public:
    virtual ~ConfigPropsSerializer() = default;

    // Adds to (and overwrites in) `entries`, which is not emptied first. `text` need not end with
    // a NUL. False when the text as a whole is not usable; problems with single members are
    // logged and do not make it false.
    [[nodiscard]] virtual bool deserialize(const char* text, size_t length,
                                           ConfigProps::Map& entries) = 0;
};

}  // namespace Agent
