#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace Agent {

// The numbers of a version text "major.minor.patch[-suffix]"; the suffix is not kept.
struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
};

// The agent's own version text, one process-wide string.
const std::string& getAgentVersion();

// Fills `version` from a text of three decimal runs separated by dots, optionally followed by '-'
// and word characters (ASCII letters, digits, '_'). Returns -1 with "Invalid version <text>" when
// the text has another form, or "Out of range: stoul" when a number exceeds 64 bits; `version` is
// then left untouched. Each number is stored as its low 32 bits.
Result parseVersion(std::string_view text, Version& version);

}  // namespace Agent
