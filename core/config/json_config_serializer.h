#pragma once

#include "core/config/config_props_serializer.h"

namespace Agent {

// Reads a JSON object whose top-level members become entries under their names as written.
// Text, integer and true/false members are stored; null and floating-point members are reported
// and skipped; objects and arrays are skipped (their readers parse the raw text themselves).
class JSONConfigSerializer : public ConfigPropsSerializer {
public:
    [[nodiscard]] bool deserialize(const char* text, size_t length,
                                   ConfigProps::Map& entries) override;
};

}  // namespace Agent
