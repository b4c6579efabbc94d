#pragma once

// What the kernel dropped of the live capture of a running agent: the counters that its modern BPF
// probe keeps in the kernel, one set per CPU, read from the test as the agent runs. The agent
// itself reports drops only every 100,000 events, so its log can say nothing of drops that a
// short, loaded test suffered.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace TestSupport {

struct CaptureDrops {
    uint64_t total = 0;        // every event dropped, for a full ring buffer or for its size
    uint64_t executions = 0;   // exits of execve and execveat: what a process record comes from
};

// The drops so far of the capture that process `agent` opened; none when its counters cannot be
// read (no modern BPF capture open, or counters of another layout).
std::optional<CaptureDrops> captureDropsOf(pid_t agent);

}  // namespace TestSupport
