#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "capture/process/executable_view.h"
#include "tests/support/executed_view.h"

namespace {

using falco::executableViewOf;
using View = abschema::ExecutableView;

// A child that has done `change` to itself and then waits to be killed; its pid, or -1 when the
// change failed.
template <typename Change>
pid_t heldChild(Change change) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const char done = change() ? 1 : 0;
        (void)!::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    const bool changed = child > 0 && ::read(ready[0], &done, 1) == 1 && done == 1;
    ::close(ready[0]);
    if (child > 0 && !changed) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Where a process ran is read from its own namespace and root: a process in a mount namespace of
// its own is not in the agent's view, and one gone cannot be read.
TEST(ExecutableView, AProcessIsInTheAgentsViewOnlyInItsMountNamespaceAndRoot) {
    EXPECT_EQ(executableViewOf(::getpid()), View::Agent);

    const pid_t child = heldChild([] { return ::unshare(CLONE_NEWNS) == 0; });
    ASSERT_GT(child, 0);
    EXPECT_EQ(executableViewOf(child), View::Other);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(executableViewOf(child), View::Unknown);

    // Another root in the agent's mount namespace.
    const pid_t chrooted = heldChild([] { return ::chroot("/tmp") == 0; });
    ASSERT_GT(chrooted, 0);
    EXPECT_EQ(executableViewOf(chrooted), View::Other);
    ::kill(chrooted, SIGKILL);
    ASSERT_EQ(::waitpid(chrooted, nullptr, 0), chrooted);

    // The agent's very root, on the agent's own mount, taken back from a mount namespace of its
    // own: what it runs from there may lie on a mount of that namespace alone.
    const pid_t back = heldChild([] {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        return root >= 0 && ::unshare(CLONE_NEWNS) == 0 && ::fchdir(root) == 0 &&
               ::chroot(".") == 0;
    });
    ASSERT_GT(back, 0);
    struct statx own {};
    struct statx its {};
    ASSERT_EQ(::statx(AT_FDCWD, "/", 0, STATX_INO | STATX_MNT_ID, &own), 0);
    ASSERT_EQ(::statx(AT_FDCWD, ("/proc/" + std::to_string(back) + "/root").c_str(), 0,
                      STATX_INO | STATX_MNT_ID, &its),
              0);
    ASSERT_TRUE(own.stx_mnt_id == its.stx_mnt_id && own.stx_ino == its.stx_ino)
        << "the root taken back is the agent's own";
    EXPECT_EQ(executableViewOf(back), View::Other);
    ::kill(back, SIGKILL);
    ASSERT_EQ(::waitpid(back, nullptr, 0), back);

    // A process that moved into a mount namespace of its own after a first look takes the view it
    // is in now for its own, not the one it left.
    const pid_t moved = ::fork();
    if (moved == 0) {
        const bool before = executableViewOf(::getpid()) == View::Agent;
        const bool after =
            ::unshare(CLONE_NEWNS) == 0 && executableViewOf(::getpid()) == View::Agent;
        ::_exit(before && after ? 0 : 1);
    }
    ASSERT_GT(moved, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(moved, &status, 0), moved);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The caller's own view is read again whenever a process shows another namespace or another root
// than the one it read last: after a chroot of its own, with its namespace as it was, the new root
// is its own, and the one it left is not.
TEST(ExecutableView, AProcessThatChangedItsRootAfterAFirstLookTakesItsNewRootForItsOwn) {
    char folder[] = "/tmp/ombrel-view-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string proc = std::string(folder) + "/proc";
    ASSERT_EQ(::mkdir(proc.c_str(), 0755), 0);
    const pid_t parent = ::getpid();
    const pid_t moved = ::fork();
    if (moved == 0) {
        // A mount namespace of its own, so that the proc file system mounted for the new root
        // goes with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(2);
        }
        const bool before = executableViewOf(::getpid()) == View::Agent &&
                            executableViewOf(parent) == View::Other;
        const bool changed = ::mount("proc", proc.c_str(), "proc", 0, nullptr) == 0 &&
                             ::chroot(folder) == 0 && ::chdir("/") == 0;
        // Itself first: the root it left is still the one read last.
        const bool after = changed && executableViewOf(::getpid()) == View::Agent;
        ::_exit(before && after ? 0 : 1);
    }
    ASSERT_GT(moved, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(moved, &status, 0), moved);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    ::rmdir(proc.c_str());
    ::rmdir(folder);
}

}  // namespace

namespace {

using falco::ExecutedView;
using falco::executableViewAtExec;
using TestSupport::ownExecutedView;

// A pid no process has: a view read from /proc for it is Unknown.
pid_t goneProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

// The kernel's word at the exec decides, with no look at the process, which may have moved or gone
// since: only every part of the agent's own view makes it the agent's. Without that word (a driver
// that sends none, a kernel that names nothing) the process is read as it is now.
TEST(ExecutableView, TheKernelsWordAtTheExecDecidesWhereAProcessRanItsFile) {
    ExecutedView own;
    if (!ownExecutedView(own)) {
        GTEST_SKIP() << "this kernel names no mount namespace or mount by an id of its own";
    }
    const pid_t gone = goneProcess();
    const auto with = [&](auto change) {
        ExecutedView view = own;
        change(view);
        return view;
    };
    const struct {
        const char* name;
        std::optional<ExecutedView> told;
        pid_t pid;
        View view;
    } cases[] = {
        {"the agent's own view, of a process gone since", own, gone, View::Agent},
        {"another namespace, of a process in the agent's view now",
         with([](ExecutedView& v) { v.namespaceId += 1'000'000; }), ::getpid(), View::Other},
        {"another root mount", with([](ExecutedView& v) { v.rootMount += 1; }), ::getpid(),
         View::Other},
        {"another root directory", with([](ExecutedView& v) { v.rootInode += 1; }), ::getpid(),
         View::Other},
        {"another subvolume", with([](ExecutedView& v) { v.rootSubvolume += 1; }), ::getpid(),
         View::Other},
        {"no word, a process in the agent's view", std::nullopt, ::getpid(), View::Agent},
        {"no word, a process gone", std::nullopt, gone, View::Unknown},
        {"no namespace named", with([](ExecutedView& v) { v.namespaceId = 0; }), gone,
         View::Unknown},
        {"no mount named", with([](ExecutedView& v) { v.rootMount = 0; }), gone, View::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executableViewAtExec(c.told, c.pid), c.view);
    }
}

// A namespace judged another's is remembered, but a process that moved into a namespace of its own
// takes that one for its own at once, and the one it left for another's.
TEST(ExecutableView, AProcessThatMovedTakesItsNewNamespaceForItsOwnAtOnce) {
    ExecutedView own;
    if (!ownExecutedView(own)) {
        GTEST_SKIP() << "this kernel names no mount namespace or mount by an id of its own";
    }
    const pid_t gone = goneProcess();
    const pid_t moved = ::fork();
    if (moved == 0) {
        ExecutedView another = own;
        another.namespaceId += 1'000'000;
        bool right = executableViewAtExec(own, gone) == View::Agent &&
                     executableViewAtExec(another, gone) == View::Other &&
                     executableViewAtExec(another, gone) == View::Other;
        ExecutedView now;
        right = right && ::unshare(CLONE_NEWNS) == 0 && ownExecutedView(now) &&
                now.namespaceId != own.namespaceId &&
                executableViewAtExec(now, gone) == View::Agent &&
                executableViewAtExec(own, gone) == View::Other;
        ::_exit(right ? 0 : 1);
    }
    ASSERT_GT(moved, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(moved, &status, 0), moved);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
