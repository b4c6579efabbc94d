#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/process/executable_view.h"

namespace {

using falco::executableViewOf;
using View = abschema::ExecutableView;

// Where a process ran is read from its own namespace and root: a process in a mount namespace of
// its own is not in the agent's view, and one gone cannot be read.
TEST(ExecutableView, AProcessIsInTheAgentsViewOnlyInItsMountNamespaceAndRoot) {
    EXPECT_EQ(executableViewOf(::getpid()), View::Agent);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const char done = ::unshare(CLONE_NEWNS) == 0 ? 1 : 0;
        (void)!::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(executableViewOf(child), View::Other);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(executableViewOf(child), View::Unknown);

    // Another root in the agent's mount namespace.
    int rooted[2];
    ASSERT_EQ(::pipe(rooted), 0);
    const pid_t chrooted = ::fork();
    if (chrooted == 0) {
        ::close(rooted[0]);
        const char ok = ::chroot("/tmp") == 0 ? 1 : 0;
        (void)!::write(rooted[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(rooted[1]);
    char ok = 0;
    ASSERT_EQ(::read(rooted[0], &ok, 1), 1);
    ::close(rooted[0]);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(executableViewOf(chrooted), View::Other);
    ::kill(chrooted, SIGKILL);
    ASSERT_EQ(::waitpid(chrooted, nullptr, 0), chrooted);
}

}  // namespace
