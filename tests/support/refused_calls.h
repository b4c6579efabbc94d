#pragma once

// A seccomp filter that makes chosen system calls fail, as an older kernel or a confining service
// manager would. Only for a forked child: the filter stays for the rest of the process's life and
// passes on to every program it runs.

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace TestSupport {

// From here on each of `calls` (numbers from <sys/syscall.h>) fails with `error` in this thread
// and in the processes and threads it starts; every other call runs. False when the filter could
// not be installed.
bool refuseSystemCalls(std::initializer_list<long> calls, int error);

// The user "nobody", as whom a test is refused what root may read; empty, with `why`, where that
// cannot be done here.
std::optional<uid_t> refusedUser(std::string& why);

}  // namespace TestSupport
