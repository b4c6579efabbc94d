#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/process/executable_view.h"
#include "tests/support/btrfs_subvolume.h"
#include "tests/support/executed_view.h"
#include "tests/support/temp_dir.h"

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

// The tests of the kernel's word: the caller's own view as the probe names a process's, and a pid
// that no process has.
class ExecutableViewAtExec : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ownExecutedView(own)) {
            GTEST_SKIP() << "this kernel names no mount namespace or mount by an id of its own";
        }
        gone = goneProcess();
    }

    ExecutedView own;
    pid_t gone = 0;
};

}  // namespace

// The kernel's word at the exec decides, with no look at the process, which may have moved or gone
// since: only every part of the agent's own view makes it the agent's. Without that word (a driver
// that sends none, a kernel that names nothing) the process is read as it is now.
TEST_F(ExecutableViewAtExec, TheKernelsWordAtTheExecDecidesWhereAProcessRanItsFile) {
    const auto with = [&](auto change) {
        ExecutedView view = own;
        change(view);
        return view;
    };
    std::optional<ExecutedView> withdrawn = own;
    withdrawn.reset();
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
        // An empty word is no word, whatever its storage still holds.
        {"a word withdrawn that held the agent's own view", withdrawn, gone, View::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executableViewAtExec(c.told, c.pid), c.view);
    }
}

// A namespace judged another's is remembered, but a process that moved into a namespace of its own
// takes that one for its own at once, and the one it left for another's.
TEST_F(ExecutableViewAtExec, AProcessThatMovedTakesItsNewNamespaceForItsOwnAtOnce) {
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

// Once the agent has judged its own view and a namespace of another's, a stream of execs in either
// is judged with no look at the agent's own view: here no look could succeed, since the process can
// open no file. A namespace not met before takes a look, and where that look fails the process is
// read from /proc instead; the view last read is not trusted after a look that failed.
TEST_F(ExecutableViewAtExec, ExecsInAViewAlreadyJudgedTakeNoLookAtTheAgentsOwn) {
    const pid_t child = ::fork();
    if (child == 0) {
        ExecutedView first = own, second = own, unmet = own;
        first.namespaceId += 2'000'000;
        second.namespaceId += 2'000'001;
        unmet.namespaceId += 2'000'002;
        int step = 1;
        const auto expect = [&](const ExecutedView& told, View view) {
            if (executableViewAtExec(told, gone) != view) {
                ::_exit(step);
            }
            ++step;
        };
        expect(own, View::Agent);
        expect(first, View::Other);
        expect(second, View::Other);
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
            ::_exit(100);
        }
        const struct rlimit none = {0, files.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
            ::_exit(101);
        }
        expect(own, View::Agent);
        expect(first, View::Other);
        expect(second, View::Other);
        expect(unmet, View::Unknown);
        expect(own, View::Unknown);
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
            ::_exit(102);
        }
        expect(own, View::Agent);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that judged wrong (100 on: no limit set)";
}

// An agent whose root is a btrfs subvolume (a host installed on btrfs) takes the execs under that
// root for its own: its own view names the subvolume as exec events do.
TEST_F(ExecutableViewAtExec, AnAgentRootedInABtrfsSubvolumeTakesExecsUnderItsRootForItsOwn) {
    TestSupport::TempDir dir;
    TestSupport::BtrfsSubvolume volume(std::filesystem::canonical(dir.path()).string());
    if (!volume.valid()) {
        GTEST_SKIP() << volume.error();
    }
    const std::string proc = volume.point() + "/proc";
    ASSERT_EQ(::mkdir(proc.c_str(), 0555), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // A private mount namespace, so that its /proc mount ends with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
            ::chroot(volume.point().c_str()) != 0 || ::chdir("/") != 0) {
            ::_exit(100);
        }
        ExecutedView rooted;
        if (!ownExecutedView(rooted) || rooted.rootSubvolume <= 5) {
            ::_exit(101);  // not on a subvolume of its own as the kernel names it
        }
        ::_exit(executableViewAtExec(rooted, gone) == View::Agent ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// How often the kernel was asked for a mount namespace's id since the filter below was set, and
// the error it answers with.
volatile sig_atomic_t namespaceIdRequests = 0;
volatile sig_atomic_t namespaceIdError = ENOTTY;

// Answers a trapped request with `namespaceIdError`.
void refuseRequest(int, siginfo_t*, void* context) {
    namespaceIdRequests = namespaceIdRequests + 1;
    auto* registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers->gregs[REG_RAX] = -namespaceIdError;
#elif defined(__aarch64__)
    registers->regs[0] = -namespaceIdError;
#endif
}

// Makes the calling process's kernel refuse to name a mount namespace by id, counting the requests; false when the filter cannot be set (or this machine's registers are
// not known here). The request is matched on the low word of the ioctl's second argument
// (little-endian hosts).
bool refuseMountNamespaceIds() {
#if !defined(__x86_64__) && !defined(__aarch64__)
    return false;
#endif
    struct sigaction action {};
    action.sa_sigaction = refuseRequest;
    action.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &action, nullptr) != 0) {
        return false;
    }
    constexpr unsigned long kGetMountNamespaceId = _IOR(0xb7, 0x5, uint64_t);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kGetMountNamespaceId), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

// Where the agent cannot name its own view as the probe names a process's (a kernel that names no
// mount namespace by id), the word is not taken: the process is read from /proc as it is now. A
// kernel that does not know the request (ENOTTY before 6.11, or EINVAL) is asked once, not again for
// each exec; one that refused it for another cause is asked again.
TEST_F(ExecutableViewAtExec, AnAgentThatCannotNameItsOwnViewReadsTheProcessInstead) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!refuseMountNamespaceIds()) {
            ::_exit(100);
        }
        ExecutedView another = own;
        another.namespaceId += 2'000'003;
        const struct {
            int error;
            int requests;
        } cases[] = {{ENOTTY, 1}, {EINVAL, 1}, {EPERM, 3}};
        for (const auto& c : cases) {
            namespaceIdError = c.error;
            namespaceIdRequests = 0;
            // A thread of its own, which has not read its view before the kernel refused.
            bool right = false;
            std::thread fresh([&] {
                right = executableViewAtExec(own, gone) == View::Unknown &&
                        executableViewAtExec(another, ::getpid()) == View::Agent &&
                        executableViewAtExec(own, gone) == View::Unknown &&
                        namespaceIdRequests == c.requests;
            });
            fresh.join();
            if (!right) {
                ::_exit(c.error);
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "no system-call filter that answers for the kernel here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the error answered when the agent judged wrong";
}
