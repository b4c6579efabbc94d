#include "capture/publisher/param_roles.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/publisher/event_observer.h"

namespace falco {

namespace {

static_assert(kEventTypeCount == PPM_EVENT_MAX, "per-type tables follow the capture library");

struct NamedRole {
    const char* parameter;  // as the library's event table names it
    int32_t role;
};

struct RowSpec {
    std::vector<ppm_event_code> types;
    std::vector<NamedRole> roles;
};

// The rows of every observer's events. Every version of an event is listed: the names place the
// roles where each version carries its parameters.
const std::vector<RowSpec>& rowSpecs() {
    static const std::vector<RowSpec> specs = {
        // Process observer: the result of an execve, the exit status of a process, clone flags.
        {{PPME_SYSCALL_EXECVE_8_X, PPME_SYSCALL_EXECVE_13_X, PPME_SYSCALL_EXECVE_14_X,
          PPME_SYSCALL_EXECVE_15_X, PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_X,
          PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_X},
         {{"res", 0}}},
        {{PPME_PROCEXIT_E, PPME_PROCEXIT_1_E}, {{"status", 0}}},
        {{PPME_SYSCALL_CLONE_11_X, PPME_SYSCALL_CLONE_16_X, PPME_SYSCALL_CLONE_17_X,
          PPME_SYSCALL_CLONE_20_X},
         {{"flags", 15}}},
    };
    return specs;
}

using Row = std::array<int32_t, kParamRoleRowLength>;

std::vector<Row> buildTable() {
    Row empty;
    empty.fill(kParamNoRole);
    empty[0] = kParamRoleEnd;
    std::vector<Row> table(kEventTypeCount, empty);
    const ppm_event_info* info = scap_get_event_info_table();
    for (const RowSpec& spec : rowSpecs()) {
        for (const ppm_event_code type : spec.types) {
            const ppm_event_info& event = info[type];
            const std::size_t count = std::min<std::size_t>(event.nparams, kParamRoleRowLength - 1);
            Row row;
            row.fill(kParamNoRole);
            row[count] = kParamRoleEnd;
            for (const NamedRole& named : spec.roles) {
                for (std::size_t i = 0; i < count; ++i) {
                    if (std::strcmp(event.params[i].name, named.parameter) == 0) {
                        row[i] = named.role;
                        break;
                    }
                }
            }
            table[type] = row;
        }
    }
    return table;
}

const std::vector<Row>& table() {
    static const std::vector<Row> rows = buildTable();
    return rows;
}

}  // namespace

int paramPositionForRole(uint16_t type, int32_t role) {
    if (type >= kEventTypeCount) {
        return -1;
    }
    const Row& row = table()[type];
    for (std::size_t i = 0; i < kParamRoleRowLength && row[i] != kParamRoleEnd; ++i) {
        if (row[i] == role) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

namespace {

// The position of the role's parameter in this very event; nullopt when the event has no such
// parameter (or is null).
std::optional<uint32_t> eventParamPosition(sinsp_evt* event, int32_t role) {
    if (event == nullptr) {
        return std::nullopt;
    }
    const int position = paramPositionForRole(event->get_type(), role);
    if (position < 0 || static_cast<uint32_t>(position) >= event->get_num_params()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(position);
}

}  // namespace

bool readRoleParam(sinsp_evt* event, int32_t role, void* out, std::size_t size) {
    const std::optional<uint32_t> position = eventParamPosition(event, role);
    if (!position) {
        return false;
    }
    const sinsp_evt_param* param = event->get_param(*position);
    if (param == nullptr || param->m_val == nullptr || param->m_len != size) {
        return false;
    }
    std::memcpy(out, param->m_val, size);
    return true;
}

std::optional<std::string> roleParamText(sinsp_evt* event, int32_t role, bool resolved) {
    const std::optional<uint32_t> position = eventParamPosition(event, role);
    if (!position) {
        return std::nullopt;
    }
    return event->get_param_value_str(*position, resolved);
}

}  // namespace falco
