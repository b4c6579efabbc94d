#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The outcome of an operation across the agent: code 0 is success, any other value a failure whose
// meaning belongs to the operation that returned it; the message is often empty.
struct [[nodiscard]] Result {
    int32_t code = 0;
    std::string message;

    Result() = default;
    Result(int32_t c, std::string m) : code(c), message(std::move(m)) {}

    [[nodiscard]] bool ok() const { return code == 0; }
};
