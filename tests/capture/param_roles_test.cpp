// The parameter-role rows of the observers' events name the library parameters they are meant to.

#include "capture/publisher/param_roles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <libscap/scap.h>

namespace {

// The library parameter at the role's position; empty when the row has no such role.
std::string parameterOf(uint16_t type, int32_t role) {
    const int position = falco::paramPositionForRole(type, role);
    if (position < 0) {
        return {};
    }
    return scap_get_event_info_table()[type].params[position].name;
}

TEST(ParamRoles, EachObserverRoleNamesTheParameterItReads) {
    struct Case {
        uint16_t type;
        int32_t role;
        const char* parameter;  // "" when the event version does not carry it
    };
    const Case cases[] = {
        // File observer.
        {PPME_SYSCALL_OPENAT_2_X, 0, "name"},
        {PPME_SYSCALL_OPENAT_2_X, 1, "flags"},
        {PPME_SYSCALL_OPENAT_2_X, 2, "mode"},
        {PPME_SYSCALL_OPENAT_2_X, 3, "fd"},
        {PPME_SYSCALL_OPENAT_X, 0, ""},
        {PPME_SYSCALL_OPENAT_X, 3, "fd"},
        {PPME_SYSCALL_CREAT_X, 1, ""},
        {PPME_SYSCALL_CREAT_X, 2, "mode"},
        {PPME_SYSCALL_RENAMEAT2_X, 0, "oldpath"},
        {PPME_SYSCALL_RENAMEAT2_X, 1, "newpath"},
        {PPME_SYSCALL_RENAME_X, 2, "res"},
        {PPME_SYSCALL_UNLINK_2_X, 0, "path"},
        {PPME_SYSCALL_UNLINKAT_2_X, 1, "name"},
        {PPME_SYSCALL_UNLINKAT_2_X, 2, "res"},
        {PPME_SYSCALL_FCHMODAT_X, 0, "filename"},
        {PPME_SYSCALL_FCHMOD_X, 1, "mode"},
        {PPME_SYSCALL_FCHMOD_X, 2, "fd"},
        {PPME_SYSCALL_CHMOD_X, 3, "res"},
        {PPME_SYSCALL_IOCTL_3_E, 1, "request"},
        {PPME_SYSCALL_IOCTL_2_E, 0, "fd"},
        // Network, packet-socket, ptrace and volume observers.
        {PPME_SOCKET_CONNECT_X, 0, "res"},
        {PPME_SYSCALL_READ_X, 0, "res"},
        {PPME_SOCKET_SOCKET_E, 1, "type"},
        {PPME_SOCKET_SOCKET_E, 2, "proto"},
        {PPME_SYSCALL_PTRACE_E, 0, "request"},
        {PPME_SYSCALL_PTRACE_E, 1, "pid"},
        {PPME_SYSCALL_MOUNT_E, 0, "flags"},
        {PPME_SYSCALL_MOUNT_X, 2, "dir"},
        {PPME_SYSCALL_MOUNT_X, 3, "type"},
        {PPME_SYSCALL_UMOUNT2_E, 0, "flags"},
        {PPME_SYSCALL_UMOUNT2_X, 1, "name"},
        {PPME_SYSCALL_UMOUNT_1_E, 0, ""},
        // Execution history.
        {PPME_SYSCALL_PRCTL_X, 0, "res"},
        {PPME_SYSCALL_PRCTL_X, 1, "option"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parameterOf(c.type, c.role), c.parameter)
            << "event " << c.type << " role " << c.role;
    }
    EXPECT_EQ(falco::paramPositionForRole(PPME_SYSCALL_OPENAT_2_X, 31), -1);
}

}  // namespace
