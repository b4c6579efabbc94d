#include "core/logging/log_levels.h"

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

}  // namespace Agent
