/*
 * Builds the private /var/log by forking a holder child that unshares its mount namespace, mounts
 * a tmpfs over /var/log, reports one byte through a pipe and then waits until killed. The parent
 * keeps the child's pid only when that byte is '1', and dir() reaches the tmpfs through the
 * holder's /proc root.
 */
#include "tests/support/private_var_log.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

PrivateVarLog::PrivateVarLog() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the test process may run threads.
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Making "/" recursively private first keeps the tmpfs mount from propagating to mounts
        // that are shared with the host's namespace.
        const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                          ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755,size=16m") == 0;
        const char answer = made ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        ::close(ready[1]);
        if (!made) {
            ::_exit(1);
        }
        while (true) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = '0';
    // Three cases leave holder_ at -1: a failed fork (child is -1), a child that died before
    // writing (read sees end of file because the parent closed its write end), or a '0'.
    const bool made = child > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
    if (made) {
        holder_ = child;
    } else if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

PrivateVarLog::~PrivateVarLog() {
    if (holder_ > 0) {
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
    }
}

std::filesystem::path PrivateVarLog::dir() const {
    return "/proc/" + std::to_string(holder_) + "/root/var/log";
}

}  // namespace TestSupport
