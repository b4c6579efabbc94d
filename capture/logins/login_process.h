#pragma once

// The process that a login or sudo entry names, as far as the process cache can vouch for it.

#include <cstdint>
#include <string_view>

#include "capture/process/process_info_cache.h"
#include "records/auth_event_data.h"

namespace Agent {

// Sets the pid of `record` (whose timestampNs is already set) to `pid`, or to 0, no pid, when
// `pid` is not a process id (negative, as the -1 of some login records). The process key and
// create time are set only when the cache knows a process of that pid that already existed at
// the record's time: a log line names a pid by its text alone, and the pid may have been reused
// by a process created since. The logs keep whole seconds, so a process created within the
// record's second counts as existing.
//
// `program`, when not empty, is the program that writes such entries: the process must run it
// (the file name of the cache's text for it, its executable path, or its argv[0] where it was not
// seen executing). Anyone may write a line that names any pid; a process of that pid that existed
// at the record's time and runs another program shows the line false about its process, and the
// record then names no pid either.
//
// Returns the cache's entry when it was taken, else an empty entry (processKey 0).
ProcessInfo attachLoggedProcess(int64_t pid, const ProcessInfoCache& processes,
                                abschema::AuthEventData& record, std::string_view program = {});

}  // namespace Agent
