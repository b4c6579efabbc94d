/*
 * Reads test-only environment variables: names() matches a variable exactly against a name,
 * milliseconds() parses a bounded positive decimal count, and hangForever() blocks the caller in
 * hour-long sleeps.
 */
#include "core/module/test_settings.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace TestSettings {

bool names(const char* variable, const std::string& name) {
    const char* value = std::getenv(variable);
    return value != nullptr && name == value;
}

std::optional<std::chrono::milliseconds> milliseconds(const char* variable,
                                                      std::chrono::milliseconds max) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters, zero, negatives and values above max: "250ms" gives
    // nullopt, while "250" gives 250 ms.
    if (end == text || *end != '\0' || value <= 0 || value > max.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

void hangForever() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace TestSettings
