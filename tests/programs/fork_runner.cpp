// Forks, runs PROGRAM (with ARGS, argv[0] first) in the child with the users this program was
// started with, waits for it and exits 0 when it exited 0: `fork_runner PROGRAM ARGS...`.
// Installed set-user-ID, it is a program whose runs belong to its caller although, as it forks and
// while its child runs, its effective user is its owner.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return 3;
    }
    if (child == 0) {
        ::execv(argv[1], argv + 2);
        _exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 4;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
