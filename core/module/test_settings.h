#pragma once

#include <chrono>
#include <optional>
#include <string>

// The test-only environment settings that make a named module or worker fail its start or hang in
// its stop, for tests of the program's start and stop sequences. Threads: any.
namespace TestSettings {

// Whether the environment variable `variable` is set to exactly `name`.
[[nodiscard]] bool names(const char* variable, const std::string& name);

// The whole number of milliseconds that the environment variable `variable` holds, when it is
// set to one above zero and at most `max`; tests use these to shorten the agent's own periods.
[[nodiscard]] std::optional<std::chrono::milliseconds> milliseconds(
    const char* variable, std::chrono::milliseconds max = std::chrono::milliseconds::max());

// Never returns: the calling thread sleeps for good, as a stop that hangs would.
[[noreturn]] void hangForever();

}  // namespace TestSettings
