/*
 * Keeps one atomic threshold per log component. The thresholds are set from a letter, from a
 * verbosity or from a parsed list, and read back as a copy. Relaxed stores and loads give each
 * value without ordering it against other memory.
 */
#include "core/logging/log_levels.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "shared/string_utils.h"

namespace Agent {

namespace detail {
std::array<std::atomic<int32_t>, kLogComponentCount> gLogThresholds{};
}  // namespace detail

bool setComponentLevel(unsigned component, char letter) {
    if (component >= kLogComponentCount) {
        return false;
    }
    detail::gLogThresholds[component].store(letterToLevel(letter), std::memory_order_relaxed);
    return true;
}

void setAllComponentLevels(int verbosity) {
    const int level = verbosityToLevel(verbosity);
    for (auto& entry : detail::gLogThresholds) {
        entry.store(level, std::memory_order_relaxed);
    }
}

std::array<int, kLogComponentCount> getComponentLevels() {
    std::array<int, kLogComponentCount> copy{};
    for (unsigned i = 0; i < kLogComponentCount; ++i) {
        copy[i] = detail::gLogThresholds[i].load(std::memory_order_relaxed);
    }
    return copy;
}

namespace {

// The component number as strtol reads it: leading blanks, a sign, digits up to the first
// non-digit (or NUL). False when no digit was read or the value leaves the 32-bit range.
bool readComponentNumber(std::string_view text, long& value) {
    // The copy supplies the terminating NUL that strtol needs and a string_view does not
    // guarantee.
    const std::string copy(text);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    // Where long is 64 bits, strtol can return a value beyond the int32 range without ERANGE, so
    // the range is checked here as well.
    return value >= std::numeric_limits<int32_t>::min() &&
           value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

// With "0:W,7:Debug", component 0 gets 'W' and component 7 gets 'D', because only the first letter
// of a level is used. Items of at most two characters, items missing either side, unreadable
// numbers and components outside the range are skipped silently. The result is false only for a
// text shorter than two characters, and true even when nothing was applied.
bool parseLogLevels(const std::string& text) {
    if (text.size() < 2) {
        return false;
    }
    for (const std::string& item : tokenize(text, ',', false)) {
        if (item.size() <= 2) {
            continue;
        }
        const auto [number, level] = splitPair(item, ":");
        if (number.empty() || level.empty()) {
            continue;
        }
        long component = 0;
        if (!readComponentNumber(number, component)) {
            continue;
        }
        if (component >= 0 && component < static_cast<long>(kLogComponentCount)) {
            (void)setComponentLevel(static_cast<unsigned>(component), level.front());  // in range
        }
    }
    return true;
}

}  // namespace Agent
