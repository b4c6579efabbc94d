#include "core/module/test_settings.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace TestSettings {

bool names(const char* variable, const std::string& name) {
    const char* value = std::getenv(variable);
    return value != nullptr && name == value;
}

void hangForever() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace TestSettings
