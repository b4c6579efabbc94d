// Proves the falcosecurity-libs build the agent links: its engines open, its parsers keep the
// thread state, and the modern BPF probe built into it loads and captures on this kernel.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libscap/engine/test_input/scap_test.h>
#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "tests/support/bpf_support.h"
#include "tests/support/executed_view.h"
#include "tests/support/temp_dir.h"

// Declared so that posix_spawn can hand each spawned child the environment of the test process
// itself.
extern char** environ;

namespace {

// Returns the line without its newline, or an empty string when the file cannot be opened or is
// empty; compared here with the comm the snapshot keeps.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Releases a built event with std::free, so EventPtr frees it on every early ASSERT return as well
// as at the end of the test.
struct FreeDeleter {
    void operator()(scap_evt* event) const { std::free(event); }
};
using EventPtr = std::unique_ptr<scap_evt, FreeDeleter>;

// Takes the string's bytes with their embedded NULs, which size() counts: "--flag\0value\0" gives
// 13 bytes. The buffer borrows the string, so the string must outlive the call that copies it into
// the event.
scap_const_sized_buffer bytes(const std::string& packed) {
    return scap_const_sized_buffer{packed.data(), packed.size()};
}

}  // namespace

// The snapshot taken when the nodriver engine opens must hold this process, its comm, and the
// descriptor opened just before it under the file's full name.
TEST(FalcoLibsSmoke, NodriverSnapshotHoldsThisProcessAndItsOpenFiles) {
    TestSupport::TempDir dir;
    // Built from the canonical directory because it is compared with the name the snapshot
    // records, and a path through a symbolic link would not match it.
    const std::string marker = (std::filesystem::canonical(dir.path()) / "marker.txt").string();
    const int fd = ::open(marker.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);

    sinsp inspector;
    // The snapshot is taken here, so the file must already be open; a descriptor opened after this
    // line would not be in it.
    inspector.open_nodriver(true);

    const auto& self = inspector.get_thread_ref(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->m_pid, getpid());
    EXPECT_EQ(self->m_comm, readFirstLine("/proc/self/comm"));
    // Null when the descriptor is missing from the snapshot's table for this thread.
    const sinsp_fdinfo* file = self->get_fd(fd);
    ASSERT_NE(file, nullptr) << "fd " << fd << " missing from the snapshot";
    EXPECT_EQ(file->m_name, marker);

    // The inspector is closed before the descriptor, and both are closed only after every check
    // has read the snapshot.
    inspector.close();
    ::close(fd);
}

// One execve exit event built by hand is fed through the test input engine, and the thread table
// must then hold what the event carries.
TEST(FalcoLibsSmoke, TestInputExecveUpdatesThreadState) {
    // Used as the tid, pid, vpgid and pgid of the event, and then as the key that looks the thread
    // up.
    constexpr int64_t kPid = 424242;
    const std::string args = std::string("--flag") + '\0' + "value" + '\0';
    const std::string env = std::string("HOME=/root") + '\0';
    const std::string cgroups = std::string("cpuset=/") + '\0';

    char error[SCAP_LASTERR_SIZE] = {};
    // The 30 counts the values that follow, from res up to gid; each value is given a fixed width
    // because the variadic arguments are read by type.
    EventPtr execve(scap_create_event(
        error, 1'000'000'000ULL, kPid, PPME_SYSCALL_EXECVE_19_X, 30, int64_t{0},  // res
        "smoke-argv0",                                                            // exe (argv[0])
        bytes(args),                                                              // args
        kPid, kPid, int64_t{1},                                                   // tid, pid, ptid
        "/srv",                                                                   // cwd
        uint64_t{1024},                                                           // fdlimit
        uint64_t{0}, uint64_t{0},                 // pgft_maj, pgft_min
        uint32_t{0}, uint32_t{0}, uint32_t{0},    // vm_size, vm_rss, vm_swap
        "smoke-tool",                             // comm
        bytes(cgroups), bytes(env), uint32_t{0},  // tty
        kPid,                                     // vpgid
        uint32_t{1000},                           // loginuid
        uint32_t{0},                              // flags
        uint64_t{0}, uint64_t{0}, uint64_t{0},    // capabilities
        uint64_t{77}, uint64_t{0}, uint64_t{0},   // exe_ino, its ctime and mtime
        uint32_t{1000},                           // uid
        "/usr/local/bin/smoke-tool",              // trusted_exepath
        kPid,                                     // pgid
        uint32_t{1000}));                         // gid
    // Null when the event cannot be built, with the reason in error.
    ASSERT_NE(execve, nullptr) << error;

    // The test input holds only pointers, so events and execve must stay alive for as long as the
    // inspector reads them.
    std::vector<ppm_evt_hdr*> events{execve.get()};
    scap_test_input_data data{};
    data.events = events.data();
    data.event_count = events.size();

    sinsp inspector;
    inspector.open_test_input(&data, SINSP_MODE_TEST);
    sinsp_evt* event = nullptr;
    // Once next returns the event, the parser has already applied it to the thread table.
    ASSERT_EQ(inspector.next(&event), SCAP_SUCCESS);
    ASSERT_EQ(event->get_type(), PPME_SYSCALL_EXECVE_19_X);

    const auto& thread = inspector.get_thread_ref(kPid);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->m_exe, "smoke-argv0");
    EXPECT_EQ(thread->m_exepath, "/usr/local/bin/smoke-tool");
    EXPECT_EQ(thread->m_comm, "smoke-tool");
    // The NUL-separated args become two arguments, and the trailing NUL adds no empty third one.
    EXPECT_EQ(thread->m_args, (std::vector<std::string>{"--flag", "value"}));
    EXPECT_EQ(thread->m_uid, 1000u);
    EXPECT_EQ(thread->m_loginuid, 1000u);
}

// The probe must see the execve of a spawned child and report the path of the file it ran.
TEST(FalcoLibsSmoke, ModernBpfProbeCapturesAChildsExecve) {
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }

    TestSupport::TempDir dir;
    std::ostringstream name;
    name << "ombrel-smoke-" << getpid();
    // The name holds the test's pid, so the reported path belongs to this run alone; it is
    // canonical because it is compared with the path the probe reports.
    const std::filesystem::path program = std::filesystem::canonical(dir.path()) / name.str();
    std::filesystem::copy_file("/bin/true", program);
    // Adds owner execute on top of the permissions the copy kept.
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);

    sinsp inspector;
    const auto syscalls = libsinsp::events::sc_names_to_sc_set(
        {"execve", "execveat", "clone", "clone3", "fork", "vfork"});
    inspector.open_modern_bpf(8 * 1024 * 1024, 1, true, syscalls);
    // Capture starts before the spawn, because an execve made before it would never be seen.
    inspector.start_capture();

    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn does not search PATH, so the path given is the full one that exepath must equal.
    ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);

    bool seen = false;
    std::string exepath;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A next that returns anything but success, such as a timeout with no event, only goes round
    // again until the 20 s deadline.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        sinsp_evt* event = nullptr;
        if (inspector.next(&event) != SCAP_SUCCESS ||
            event->get_type() != PPME_SYSCALL_EXECVE_19_X || event->get_tid() != child) {
            continue;
        }
        seen = true;
        // Thread info can be missing, and then exepath stays empty and the check below fails.
        if (sinsp_threadinfo* thread = event->get_thread_info()) {
            exepath = thread->m_exepath;
        }
    }
    inspector.stop_capture();
    inspector.close();
    int status = 0;
    // Reaps the child after capture has stopped; it ran true, so it has exited or soon will.
    waitpid(child, &status, 0);

    ASSERT_TRUE(seen) << "no execve of pid " << child << " within 20 s";
    EXPECT_EQ(exepath, path);
}

// With each exec the probe tells the mount namespace and root the file was executed in, as the
// kernel had them: the caller's own for a child that stays in its view, another namespace for one
// that ran its file after `unshare --mount`, another root for one after `chroot /usr`.
TEST(FalcoLibsSmoke, ModernBpfProbeTellsTheMountNamespaceAndRootOfEachExec) {
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }
    // The agent's own view, read the same way the probe names a process's, is the reference every
    // told view is compared with.
    falco::ExecutedView own;
    if (!TestSupport::ownExecutedView(own)) {
        GTEST_SKIP() << "this kernel names no mount namespace or mount by an id of its own";
    }

    sinsp inspector;
    inspector.open_modern_bpf(8 * 1024 * 1024, 1, true,
                              libsinsp::events::sc_names_to_sc_set({"execve", "execveat"}));
    inspector.start_capture();

    const std::vector<std::vector<std::string>> commands = {
        {"/bin/true"},
        {"/usr/bin/unshare", "--mount", "/bin/true"},
        {"/usr/sbin/chroot", "/usr", "/bin/true"},
    };
    std::vector<pid_t> children;
    // Each argv points into commands, which stays alive and unchanged until posix_spawn has
    // returned.
    for (const auto& command : commands) {
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        children.push_back(child);
    }

    // The last exec of each child is that of `true`.
    std::vector<std::optional<falco::ExecutedView>> told(children.size());
    // Reads a named 8-byte parameter; when it is missing or of another size the result is empty,
    // and no view is recorded for that event.
    const auto number = [](sinsp_evt* event, const char* name) -> std::optional<uint64_t> {
        const sinsp_evt_param* param = event->get_param_by_name(name);
        if (param == nullptr || param->m_len != sizeof(uint64_t)) {
            return std::nullopt;
        }
        uint64_t value = 0;
        std::memcpy(&value, param->m_val, sizeof value);
        return value;
    };
    // True only when all three children have a view.
    const auto allTold = [&] {
        return std::all_of(told.begin(), told.end(), [](const auto& view) { return view; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allTold() && std::chrono::steady_clock::now() < deadline) {
        sinsp_evt* event = nullptr;
        // unshare and chroot exec under their own comm before they exec true, so keeping only the
        // comm "true" picks each child's last exec. Its tid is still the spawned pid.
        if (inspector.next(&event) != SCAP_SUCCESS ||
            event->get_type() != PPME_SYSCALL_EXECVE_19_X || event->get_thread_info() == nullptr ||
            event->get_thread_info()->m_comm != "true") {
            continue;
        }
        const auto child = std::find(children.begin(), children.end(), event->get_tid());
        const auto ns = number(event, "mnt_ns");
        const auto mount = number(event, "root_mnt");
        const auto inode = number(event, "root_ino");
        const auto subvolume = number(event, "root_subvol");
        // A view is recorded only when all four values are present, so an event without them
        // leaves the slot empty until the deadline runs out.
        if (child != children.end() && ns && mount && inode && subvolume) {
            // The offset of the tid in children gives the slot: the second child's event fills
            // told[1].
            told[child - children.begin()] = falco::ExecutedView{*ns, *mount, *inode, *subvolume};
        }
    }
    inspector.stop_capture();
    inspector.close();
    // Each child must exit with 0; unshare or chroot exits otherwise when it cannot make its
    // change.
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(allTold()) << "no exec of true told its view within 20 s";

    const falco::ExecutedView& stayed = *told[0];
    EXPECT_EQ(stayed.namespaceId, own.namespaceId);
    EXPECT_EQ(stayed.rootMount, own.rootMount);
    EXPECT_EQ(stayed.rootInode, own.rootInode);
    EXPECT_EQ(stayed.rootSubvolume, own.rootSubvolume);
    // unshare: another namespace, and not 0, which names no namespace at all.
    EXPECT_NE(told[1]->namespaceId, own.namespaceId);
    EXPECT_NE(told[1]->namespaceId, 0u);
    // chroot: the namespace is unchanged and only the root directory differs.
    EXPECT_EQ(told[2]->namespaceId, own.namespaceId);
    EXPECT_NE(told[2]->rootInode, own.rootInode);

    // Judged by that word alone: the processes are gone.
    using View = abschema::ExecutableView;
    // The children have been reaped, so their pids no longer name them and only the told view can
    // decide.
    EXPECT_EQ(falco::executableViewAtExec(told[0], children[0]), View::Agent);
    EXPECT_EQ(falco::executableViewAtExec(told[1], children[1]), View::Other);
    EXPECT_EQ(falco::executableViewAtExec(told[2], children[2]), View::Other);
}

// Each side of a clone tells the memory map the task holds, as the kernel holds it: the same on
// both sides where the child shares the caller's map (posix_spawn's clone3 with CLONE_VM, vfork),
// another where it got a copy (fork), and one map for every return of the caller. The clones are
// made by a child of the test: the probe leaves out the capturing process's own calls.
TEST(FalcoLibsSmoke, ModernBpfProbeTellsTheMemoryMapOnBothSidesOfAClone) {
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        GTEST_SKIP() << "the modern BPF probe cannot load here: " << why;
    }
    sinsp inspector;
    // Capture starts before the fork below, so the clones the forked child makes are seen on both
    // sides.
    inspector.open_modern_bpf(
        8 * 1024 * 1024, 1, true,
        libsinsp::events::sc_names_to_sc_set({"clone", "clone3", "fork", "vfork", "execve"}));
    inspector.start_capture();

    // Carries the three pids of the clones back from the child that makes them.
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        char trueProgram[] = "/bin/true";
        char* argv[] = {trueProgram, nullptr};
        pid_t made[3] = {};
        // made[0] is posix_spawn's child, made[1] a fork, and made[2] a vfork; that order is
        // relied on by every check at the end.
        if (posix_spawn(&made[0], argv[0], nullptr, nullptr, argv, environ) != 0) {
            ::_exit(2);
        }
        if ((made[1] = ::fork()) == 0) {
            ::_exit(0);
        }
        // The vfork child runs in the caller's memory until it exits, so it leaves with _exit and
        // touches nothing else.
        if ((made[2] = ::vfork()) == 0) {
            ::_exit(0);
        }
        int failed = 0;
        for (const pid_t child : made) {
            int status = 0;
            // Any clone that failed, could not be reaped, or ended with a status other than a
            // clean exit 0 sets failed.
            failed |= child <= 0 || ::waitpid(child, &status, 0) != child || status != 0;
        }
        // A short write also counts as a failure, so the parent never reads a partial set of pids.
        failed |= ::write(pids[1], made, sizeof made) != static_cast<ssize_t>(sizeof made);
        ::_exit(failed);
    }
    ::close(pids[1]);
    pid_t made[3] = {};
    // Blocks until the child writes, or until its end of the pipe closes when it exits; with three
    // pids of 4 bytes a full read is 12 bytes.
    const ssize_t got = ::read(pids[0], made, sizeof made);
    ::close(pids[0]);
    int status = 0;
    ::waitpid(caller, &status, 0);
    ASSERT_TRUE(got == static_cast<ssize_t>(sizeof made) && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0)
        << "the child that makes the clones failed";

    // By clone: the map its caller's return told, and the one its child's own return told.
    const std::vector<pid_t> children(made, made + 3);
    std::vector<std::optional<uint64_t>> callerMap(children.size()), childMap(children.size());
    const auto map = [](sinsp_evt* event) -> std::optional<uint64_t> {
        const sinsp_evt_param* param = event->get_param_by_name("mm");
        if (param == nullptr || param->m_len != sizeof(uint64_t)) {
            return std::nullopt;
        }
        uint64_t value = 0;
        std::memcpy(&value, param->m_val, sizeof value);
        return value;
    };
    // The syscall's return value from parameter 0, or -1 when it is missing or of another size,
    // which matches neither a child's pid nor 0.
    const auto result = [](sinsp_evt* event) {
        int64_t value = -1;
        const sinsp_evt_param* param = event->get_param(0);
        if (param != nullptr && param->m_len == sizeof value) {
            std::memcpy(&value, param->m_val, sizeof value);
        }
        return value;
    };
    const auto allTold = [&] {
        for (size_t i = 0; i < children.size(); ++i) {
            if (!callerMap[i] || !childMap[i]) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allTold() && std::chrono::steady_clock::now() < deadline) {
        sinsp_evt* event = nullptr;
        if (inspector.next(&event) != SCAP_SUCCESS) {
            continue;
        }
        const uint16_t type = event->get_type();
        // Only the exit events of the four clone calls carry a return that names one side.
        if (type != PPME_SYSCALL_CLONE_20_X && type != PPME_SYSCALL_CLONE3_X &&
            type != PPME_SYSCALL_FORK_20_X && type != PPME_SYSCALL_VFORK_20_X) {
            continue;
        }
        const int64_t returned = result(event);
        for (size_t i = 0; i < children.size(); ++i) {
            // The caller's side returns the new child's pid in the caller's own thread; the
            // child's side returns 0 in the child's thread.
            if (returned == children[i] && event->get_tid() == caller) {
                callerMap[i] = map(event);
            } else if (returned == 0 && event->get_tid() == children[i]) {
                childMap[i] = map(event);
            }
        }
    }
    inspector.stop_capture();
    inspector.close();
    ASSERT_TRUE(allTold()) << "not every side of the three clones told its map within 20 s";
    // A zero map would make every equality below hold trivially, so a real map is required first.
    EXPECT_NE(*callerMap[0], 0u);
    EXPECT_EQ(*callerMap[1], *callerMap[0]) << "one map for every return of the caller";
    EXPECT_EQ(*callerMap[2], *callerMap[0]);
    EXPECT_EQ(*childMap[0], *callerMap[0]) << "posix_spawn's child shares the map";
    // fork gives the child its own copy, so its map differs from the one its caller reported.
    EXPECT_NE(*childMap[1], *callerMap[1]) << "a forked child holds a copy";
    EXPECT_NE(*childMap[1], 0u);
    EXPECT_EQ(*childMap[2], *callerMap[2]) << "a vfork child shares the map";
}
