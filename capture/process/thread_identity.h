#pragma once

// The identity of an event's process as every record names it: its process id, its ProcessKey
// (from argv[0] and the arguments as the capture library records them, and the clone time) and its
// creation time.

#include <cstdint>

#include "records/process_data.h"

class ProcessInfoCache;
struct ProcessUsers;
class sinsp_threadinfo;

namespace falco {

uint64_t threadProcessKey(const sinsp_threadinfo& thread);

// Sets pid, processKey and createTime of `process` from the thread; the other fields stay.
void fillProcessIdentity(const sinsp_threadinfo& thread, abschema::ProcessData& process);

// The thread's users for the process-information cache (ProcessInfoCache::usersOf); `clonedBy`
// is the process that has just cloned it, 0 at an exec.
ProcessUsers threadUsers(const sinsp_threadinfo& thread, const ProcessInfoCache& cache,
                         int64_t clonedBy);

}  // namespace falco
