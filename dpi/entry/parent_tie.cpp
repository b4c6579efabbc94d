#include "dpi/entry/parent_tie.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

bool tieLifeToParent(pid_t agentPid) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        return false;
    }
    // The parent may have ended before the request: this process then has another parent and
    // the signal never comes.
    return ::getppid() == agentPid;
}
