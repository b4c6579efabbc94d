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
static_assert(kParamRoleRowLength == PPM_MAX_EVENT_PARAMS + 1,
              "a row holds every parameter an event may carry, and its end");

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
        // Process observer: the result of an execve, the device, subvolume, mount and inode
        // generation of the file it executed and the mount namespace and root it executed it
        // in, the exit status of a
        // process, clone flags.
        {{PPME_SYSCALL_EXECVE_8_X, PPME_SYSCALL_EXECVE_13_X, PPME_SYSCALL_EXECVE_14_X,
          PPME_SYSCALL_EXECVE_15_X, PPME_SYSCALL_EXECVE_16_X, PPME_SYSCALL_EXECVE_17_X,
          PPME_SYSCALL_EXECVE_18_X, PPME_SYSCALL_EXECVE_19_X},
         {{"res", 0},
          {"exe_dev", 1},
          {"exe_subvol", 2},
          {"mnt_ns", 3},
          {"root_mnt", 4},
          {"root_ino", 5},
          {"root_subvol", 6},
          {"exe_mnt_id", 7},
          {"exe_gen", 8}}},
        {{PPME_PROCEXIT_E, PPME_PROCEXIT_1_E}, {{"status", 0}}},
        {{PPME_SYSCALL_CLONE_11_X, PPME_SYSCALL_CLONE_16_X, PPME_SYSCALL_CLONE_17_X,
          PPME_SYSCALL_CLONE_20_X, PPME_SYSCALL_FORK_20_X, PPME_SYSCALL_VFORK_20_X,
          PPME_SYSCALL_CLONE3_X},
         {{"flags", 15}}},
        // File observer: opens, renames, unlinks, permission changes and attribute ioctls.
        {{PPME_SYSCALL_OPEN_X, PPME_SYSCALL_CREAT_X, PPME_SYSCALL_OPENAT_X,
          PPME_SYSCALL_OPENAT_2_X},
         {{"name", 0}, {"flags", 1}, {"mode", 2}, {"fd", 3}, {"dirfd", 4}, {"dev", 5}}},
        {{PPME_SYSCALL_RENAME_X, PPME_SYSCALL_RENAMEAT_X, PPME_SYSCALL_RENAMEAT2_X},
         {{"oldpath", 0},
          {"newpath", 1},
          {"res", 2},
          {"olddirfd", 3},
          {"newdirfd", 4},
          {"flags", 5}}},
        {{PPME_SYSCALL_UNLINK_2_X, PPME_SYSCALL_UNLINKAT_2_X},
         {{"path", 0}, {"name", 1}, {"res", 2}, {"dirfd", 3}}},
        {{PPME_SYSCALL_FCHMODAT_X, PPME_SYSCALL_CHMOD_X, PPME_SYSCALL_FCHMOD_X},
         {{"filename", 0}, {"mode", 1}, {"fd", 2}, {"res", 3}, {"dirfd", 4}}},
        {{PPME_SYSCALL_IOCTL_2_E, PPME_SYSCALL_IOCTL_3_E}, {{"fd", 0}, {"request", 1}}},
        // Network observer: the result of a connect or a data call.
        {{PPME_SOCKET_CONNECT_X, PPME_SOCKET_SEND_X, PPME_SOCKET_SENDTO_X, PPME_SOCKET_RECV_X,
          PPME_SOCKET_RECVFROM_X, PPME_SOCKET_SENDMSG_X, PPME_SOCKET_RECVMSG_X, PPME_SYSCALL_READ_X,
          PPME_SYSCALL_WRITE_X, PPME_SYSCALL_PREAD_X, PPME_SYSCALL_PWRITE_X, PPME_SYSCALL_READV_X,
          PPME_SYSCALL_WRITEV_X, PPME_SYSCALL_PREADV_X, PPME_SYSCALL_PWRITEV_X},
         {{"res", 0}}},
        // Packet-socket observer: the socket call's domain, type and protocol.
        {{PPME_SOCKET_SOCKET_E}, {{"domain", 0}, {"type", 1}, {"proto", 2}}},
        // Ptrace observer: the request and the traced process.
        {{PPME_SYSCALL_PTRACE_E}, {{"request", 0}, {"pid", 1}}},
        // Volume observer: flags on entry; result, source, mount point and type on exit.
        {{PPME_SYSCALL_MOUNT_E, PPME_SYSCALL_UMOUNT_E, PPME_SYSCALL_UMOUNT_1_E,
          PPME_SYSCALL_UMOUNT2_E},
         {{"flags", 0}}},
        {{PPME_SYSCALL_MOUNT_X}, {{"res", 0}, {"dev", 1}, {"dir", 2}, {"type", 3}}},
        {{PPME_SYSCALL_UMOUNT_X, PPME_SYSCALL_UMOUNT_1_X, PPME_SYSCALL_UMOUNT2_X},
         {{"res", 0}, {"name", 1}}},
        // Execution history: the result and option of a prctl.
        {{PPME_SYSCALL_PRCTL_X}, {{"res", 0}, {"option", 1}}},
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
