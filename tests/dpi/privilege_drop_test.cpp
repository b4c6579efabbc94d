/*
 * Checks dropRootRights, running it inside runInChildProcess, where an empty returned string means
 * every check held. Both tests need root and skip without it. The first test gives the process
 * root's supplementary groups and then requires nobody's ids everywhere and no groups. It also
 * requires no-new-privileges set, no dumpability and no effective capabilities, and that root
 * cannot be taken back. The second test requires that a missing user fails, leaves the ids as root
 * and names ENOENT on stderr.
 */
#include "dpi/entry/privilege_drop.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

// The effective capability set of this process as /proc shows it.
std::string effectiveCapabilities() {
    const std::string status = TestSupport::readWholeFile("/proc/self/status");
    // The label "CapEff:\t" is 8 characters, followed by the 16 hex digits of the mask; "?" cannot
    // match any mask.
    const size_t at = status.find("CapEff:\t");
    return at == std::string::npos ? "?" : status.substr(at + 8, 16);
}

TEST(PrivilegeDrop, RootRightsAreGoneForGoodAfterTheDrop) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody here";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        // The helper's parent may hand it supplementary groups, root's own among them: the drop
        // must leave none.
        const gid_t groups[] = {0, 4};
        // Called with a count of 0, getgroups returns how many supplementary groups are set, so 2
        // confirms both took hold.
        if (::setgroups(2, groups) != 0 || ::getgroups(0, nullptr) != 2) {
            return "supplementary groups could not be given";
        }
        if (!dropRootRights("nobody")) {
            return "drop failed";
        }
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        ::getresuid(&r, &e, &s);
        ::getresgid(&rg, &eg, &sg);
        // The saved ids count too, because a saved uid of 0 would let seteuid(0) succeed again.
        if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) {
            return "ids not all of nobody";
        }
        if (::getgroups(0, nullptr) != 0) {
            return "supplementary groups kept";
        }
        if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
            return "new privileges still possible";
        }
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return "still dumpable: other processes of the user could trace it";
        }
        if (effectiveCapabilities() != "0000000000000000") {
            return "capabilities kept: " + effectiveCapabilities();
        }
        // Each call must fail; a single success means root was regained.
        if (::seteuid(0) == 0 || ::setuid(0) == 0 || ::setegid(0) == 0) {
            return "root taken back";
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
}

TEST(PrivilegeDrop, MissingUserFailsAndChangesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TestSupport::TempDir dir;
    const std::string errPath = (dir / "err").string();
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) {
            return "stderr not redirected";
        }
        if (dropRootRights("no-such-user-for-ombrel")) {
            return "drop reported success";
        }
        // After a refused drop, root must still be both the real and the effective user.
        return ::geteuid() == 0 && ::getuid() == 0 ? "" : "ids changed";
    });
    EXPECT_EQ(outcome, "");
    // The lookup found no entry without an error of its own: the number said is ENOENT's.
    const std::string err = TestSupport::readWholeFile(errPath);
    // A result of 0 from rfind at position 0 means the stderr text starts with this message.
    EXPECT_EQ(err.rfind("getpwnam failed (" + std::to_string(ENOENT) + ")", 0), 0u) << err;
}

}  // namespace
