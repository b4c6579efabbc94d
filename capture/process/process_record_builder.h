#pragma once

// Filling process records (abschema::ProcessEventData) from the capture library's process state:
// the start-up scan of the process table and the exec record of a running process.
//
// The event publisher has falco::scanInitialProcesses run once in its start, before the event loop
// opens the capture; the process observer builds its exec records with falco::buildExecRecord.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/process_event_data.h"

struct scap_threadinfo;
class sinsp_evt;
class sinsp_threadinfo;
class ProcessChainMap;
class ProcessInfoCache;
class TelemetrySink;

namespace falco {

// The process table taken at start, keyed by process id; entries of one process keep the library's
// table order. The entries belong to whoever took the table.
using InitialProcessTable = std::multimap<uint64_t, const scap_threadinfo*>;

// Reads the process table through the library's no-driver engine and posts it through
// reportInitialProcesses. Failures are logged; nothing is posted then.
void scanInitialProcesses(TelemetrySink& sink, ProcessInfoCache& cache);

// Posts the kernel record, then one start-up record per table entry in ascending process-id order,
// and registers every entry in `cache`. An empty table posts nothing.
void reportInitialProcesses(const InitialProcessTable& table, TelemetrySink& sink,
                            ProcessInfoCache& cache);

// (subsystem, path) pairs of a library cgroups buffer of "subsystem=path\0" entries; the v1 names
// perf_cgroup, mem_cgroup and io_cgroup become perf_event, memory and blkio.
std::vector<std::pair<std::string, std::string>> parseCgroups(const char* buffer, size_t length);

// Removes a trailing " (deleted)" unless a file of the full name exists.
void stripDeletedSuffix(std::string& path);

// The name hash of a process: Agent::byteSum of argv[0] and the arguments.
int64_t processNameHash(const std::string& exe, const std::vector<std::string>& args);

// Environment entries kept in exec records: those starting with one of these prefixes.
const std::vector<std::string>& keptEnvironmentPrefixes();

// The CREATE record of a thread that has just executed a program, from the exec exit event
// `exec` and the thread as the library keeps it after that event: identity (registered in
// `cache`), the executed file, rights, cgroup, arguments, kept environment, parent (looked up in
// `cache` when the library has no thread for it) and the standard descriptors (which may join the
// process to a pipeline's chain in `chains`). `nameHash` is the thread's.
abschema::ProcessEventData buildExecRecord(sinsp_evt* exec, sinsp_threadinfo& thread,
                                           int64_t nameHash, ProcessInfoCache& cache,
                                           ProcessChainMap& chains);

}  // namespace falco
