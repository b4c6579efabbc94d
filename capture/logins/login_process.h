#pragma once

// The process that a login or sudo entry names, as far as the process cache can vouch for it.

#include <cstdint>

#include "capture/process/process_info_cache.h"
#include "records/auth_event_data.h"

namespace Agent {

// Sets the pid of `record` (whose timestampNs is already set) to `pid`, or to 0, no pid, when
// `pid` is not a process id (negative, as the -1 of some login records). The process key and
// create time are set only when the cache knows a process of that pid that already existed at
// the record's time: a log line names a pid by its text alone, and the pid may have been reused
// by a process created since. The logs keep whole seconds, so a process created within the
// record's second counts as existing. Returns the cache's entry when it was taken, else an empty
// entry (processKey 0).
ProcessInfo attachLoggedProcess(int64_t pid, const ProcessInfoCache& processes,
                                abschema::AuthEventData& record);

}  // namespace Agent
