/*
 * Runs the sleepy file system binary in a forked child that joins the holder's mount namespace.
 * The parent then polls the holder's mountinfo until a fuse mount shows at the expected point. The
 * destructor kills that child.
 */
#include "tests/support/sleepy_file_system.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_install_root.h"

namespace TestSupport {

SleepyFileSystem::SleepyFileSystem(pid_t holder, const std::string& mountPoint,
                                   std::string seenAt) {
    if (seenAt.empty()) {
        seenAt = mountPoint;
    }
    const std::string binary = sleepyLookupFsBinary();
    // The namespace file is opened before the fork, so the child only has to pass it to setns.
    const int ns =
        ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (binary.empty() || ns < 0) {
        if (ns >= 0) {
            ::close(ns);
        }
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls from here on: the test process may run threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = ::open("/dev/null", O_RDWR);
        // Stdin and stdout go to /dev/null while stderr is kept. Exit code 127 marks a failed
        // setup or exec, which the parent sees only as a mount that never appears.
        if (::setns(ns, CLONE_NEWNS) != 0 || devNull < 0 || ::dup2(devNull, 0) < 0 ||
            ::dup2(devNull, 1) < 0) {
            ::_exit(127);
        }
        ::execl(binary.c_str(), binary.c_str(), mountPoint.c_str(), "3600",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ns);
    const std::string mountInfo = "/proc/" + std::to_string(holder) + "/mountinfo";
    // With seenAt "/mnt/x", the mountinfo text must contain " /mnt/x " and also " - fuse", the
    // separator before a fuse file system type. When both are not there within ten seconds, or the
    // fork failed, mounted_ stays false.
    mounted_ = pid_ > 0 && waitUntil(
                               [&] {
                                   const std::string text = readWholeFile(mountInfo);
                                   return text.find(" " + seenAt + " ") != std::string::npos &&
                                          text.find(" - fuse") != std::string::npos;
                               },
                               std::chrono::seconds(10));
}

SleepyFileSystem::~SleepyFileSystem() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace TestSupport
