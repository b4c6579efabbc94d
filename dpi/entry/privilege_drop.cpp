#include "dpi/entry/privilege_drop.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

bool fail(const char* step, int error) {
    std::fprintf(stderr, "%s failed (%d)\n", step, error);
    return false;
}

}  // namespace

bool dropRootRights(const char* userName) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> strings(16384);
    const int lookup = ::getpwnam_r(userName, &entry, strings.data(), strings.size(), &found);
    if (found == nullptr) {
        return fail("getpwnam", lookup != 0 ? lookup : ENOENT);
    }
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    if (uid == 0 || gid == 0) {
        return fail("user lookup", EPERM);
    }
    // Groups first: once the user id is dropped the group calls are no longer permitted.
    if (::setgroups(0, nullptr) != 0) {
        return fail("setgroups", errno);
    }
    if (::setresgid(gid, gid, gid) != 0) {
        return fail("setresgid", errno);
    }
    if (::setresuid(uid, uid, uid) != 0) {
        return fail("setresuid", errno);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("no_new_privs", errno);
    }
    // Other processes of the same user may signal this one, but must not trace it, read its
    // memory or take its descriptors (the packet socket sees every host's traffic). The kernel
    // clears the flag on the id change only where suid_dumpable says so; say it here.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail("dumpable", errno);
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail("dumpable", EPERM);  // the request did not hold: no errno to give
    }

    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid ||
        ::getgroups(0, nullptr) != 0) {
        return fail("id check", EPERM);
    }
    if (::setuid(0) == 0 || ::setgid(0) == 0) {
        return fail("root check", EPERM);
    }
    return true;
}
