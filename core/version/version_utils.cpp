#include "core/version/version_utils.h"

#include <limits>

namespace Agent {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWordChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Consumes a non-empty run of digits at `pos`.
bool takeDigits(std::string_view text, size_t& pos, std::string_view& run) {
    const size_t begin = pos;
    while (pos < text.size() && isDigit(text[pos])) {
        ++pos;
    }
    run = text.substr(begin, pos - begin);
    return !run.empty();
}

// Reads a digit run the way stoul does on this platform: anything up to 64 bits is accepted and
// its low 32 bits are stored; only a run beyond 64 bits is out of range.
bool toUint32(std::string_view run, uint32_t& value) {
    uint64_t v = 0;
    for (char c : run) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

const std::string& getAgentVersion() {
    static const std::string version = "1.2.27";
    return version;
}

Result parseVersion(std::string_view text, Version& version) {
    std::string_view runs[3];
    size_t pos = 0;
    bool matched = true;
    for (int i = 0; i < 3 && matched; ++i) {
        if (i > 0) {
            matched = pos < text.size() && text[pos] == '.';
            ++pos;
        }
        matched = matched && takeDigits(text, pos, runs[i]);
    }
    if (matched && pos < text.size()) {
        // Optional suffix: '-' and one or more word characters, up to the end.
        matched = text[pos] == '-' && pos + 1 < text.size();
        for (size_t i = pos + 1; matched && i < text.size(); ++i) {
            matched = isWordChar(text[i]);
        }
    }
    if (!matched) {
        return Result(-1, "Invalid version " + std::string(text));
    }
    Version parsed;
    if (!toUint32(runs[0], parsed.major) || !toUint32(runs[1], parsed.minor) ||
        !toUint32(runs[2], parsed.patch)) {
        return Result(-1, "Out of range: stoul");
    }
    version = parsed;
    return Result();
}

}  // namespace Agent
