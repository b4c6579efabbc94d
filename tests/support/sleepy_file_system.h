#pragma once

#include <sys/types.h>

#include <string>

namespace TestSupport {

// The test file system whose lookups sleep an hour (sleepyLookupFsBinary()), mounted at
// `mountPoint` in the mount namespace of process `holder` while this lives. Killing it ends the
// lookups still waiting for it. `seenAt`: the mount point as the holder's mount table shows it,
// below its own root (the mount point when empty).
class SleepyFileSystem {
public:
    SleepyFileSystem(pid_t holder, const std::string& mountPoint, std::string seenAt = {});
    ~SleepyFileSystem();
    SleepyFileSystem(const SleepyFileSystem&) = delete;
    SleepyFileSystem& operator=(const SleepyFileSystem&) = delete;

    bool mounted() const { return mounted_; }

private:
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace TestSupport
