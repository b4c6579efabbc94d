#pragma once

#include <string>

// The test-only environment settings that make a named module or worker fail its start or hang in
// its stop, for tests of the program's start and stop sequences. Threads: any.
namespace TestSettings {

// Whether the environment variable `variable` is set to exactly `name`.
[[nodiscard]] bool names(const char* variable, const std::string& name);

// Never returns: the calling thread sleeps for good, as a stop that hangs would.
[[noreturn]] void hangForever();

}  // namespace TestSettings
