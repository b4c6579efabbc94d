#pragma once

// The parameter-role table shared by every observer: for each event type, the role number of the
// parameter at each position (at most 64 parameters; kParamRoleEnd ends a row). An observer asks
// for a role, not a position, so that the one table absorbs the differing layouts of an event's
// versions. A numeric parameter counts only when it has exactly the expected size.
//
// The rows live in param_roles.cpp, one list for all observers, written as parameter names of the
// capture library's event table with the role each name plays; a name the event does not carry
// leaves the role absent. Add the rows of a new observer's events there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

class sinsp_evt;

namespace falco {

constexpr int32_t kParamRoleEnd = 0xffff;
constexpr int32_t kParamNoRole = -1;  // a position that plays no role any observer asks for
constexpr std::size_t kParamRoleRowLength = 65;

// Position of the parameter that plays `role` in events of `type`: the first such entry of the row,
// or -1 when the row has none before its end (or the type has no row).
int paramPositionForRole(uint16_t type, int32_t role);

// Copies the role's parameter into `out` when the event carries it with exactly `size` bytes.
[[nodiscard]] bool readRoleParam(sinsp_evt* event, int32_t role, void* out, std::size_t size);

// The role's parameter as a value of exactly sizeof(T) bytes (int64_t for results, descriptors and
// process ids, uint32_t for flags and modes, uint16_t for 16-bit flags); nullopt when absent or of
// another size.
template <typename T>
std::optional<T> roleParam(sinsp_evt* event, int32_t role) {
    static_assert(std::is_trivially_copyable_v<T>, "role parameters are read as raw bytes");
    T value{};
    if (!readRoleParam(event, role, &value, sizeof(T))) {
        return std::nullopt;
    }
    return value;
}

// The role's parameter as the capture library renders it (`resolved`: paths joined to the working
// directory, descriptors named); nullopt when the event does not carry it.
std::optional<std::string> roleParamText(sinsp_evt* event, int32_t role, bool resolved = true);

}  // namespace falco
