#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// An ATT&CK technique attached to an event record: the technique number in the low 16 bits, the
// sub-technique number in the high 16 bits (0 when there is none).
using TechniqueTag = uint32_t;

constexpr TechniqueTag makeTechniqueTag(uint16_t technique, uint16_t subTechnique = 0) {
    return static_cast<TechniqueTag>(technique) | (static_cast<TechniqueTag>(subTechnique) << 16);
}

constexpr uint16_t techniqueNumber(TechniqueTag tag) {
    return static_cast<uint16_t>(tag & 0xffffu);
}
constexpr uint16_t subTechniqueNumber(TechniqueTag tag) { return static_cast<uint16_t>(tag >> 16); }

// "T1611" for a technique alone, "T1070.004" with a sub-technique.
inline std::string techniqueTagText(TechniqueTag tag) {
    const unsigned technique = techniqueNumber(tag);
    const unsigned subTechnique = subTechniqueNumber(tag);
    if (subTechnique == 0) {
        return "T" + std::to_string(technique);
    }
    char text[16];
    const int written = std::snprintf(text, sizeof(text), "T%u.%03u", technique, subTechnique);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(text)) {
        return {};
    }
    return std::string(text, static_cast<size_t>(written));
}
