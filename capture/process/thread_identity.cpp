/*
 * Derives a thread's record identity from the capture library's thread state: the process key
 * combines the pid, the clone time and a name hash of argv[0] and the arguments. User lookups go
 * through the process-information cache.
 */
#include "capture/process/thread_identity.h"

#include <libsinsp/sinsp.h>

#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"

namespace falco {

uint64_t threadProcessKey(const sinsp_threadinfo& thread) {
    return makeProcessKey(thread.m_pid, thread.m_clone_ts,
                          processNameHash(thread.m_exe, thread.m_args));
}

void fillProcessIdentity(const sinsp_threadinfo& thread, abschema::ProcessData& process) {
    process.pid = thread.m_pid;
    // Uses the same formula buildExecRecord applies to a parent thread, so a child's parent key
    // matches the key of that parent's own records.
    process.processKey = threadProcessKey(thread);
    process.createTime = thread.m_clone_ts;
}

ProcessUsers threadUsers(const sinsp_threadinfo& thread, const ProcessInfoCache& cache,
                         int64_t clonedBy) {
    // The library keeps only the effective user.
    return cache.usersOf(thread.m_pid, thread.m_clone_ts, clonedBy, thread.m_loginuid,
                         thread.m_uid);
}

}  // namespace falco
