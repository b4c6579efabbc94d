#include "capture/process/process_record_builder.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <libsinsp/sinsp.h>
// scap-int.h needs the public scap declarations first.
#include <libscap/linux/scap_linux_platform.h>
#include <libscap/scap-int.h>
#include <libscap/scap.h>
#include <libscap/scap_engines.h>
#include <libscap/scap_platform.h>

#include "capture/process/executable_view.h"
#include "capture/process/process_chain_map.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/thread_identity.h"
#include "capture/publisher/param_roles.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_sink.h"
#include "shared/string_utils.h"

namespace falco {

namespace {

// The table scan belongs to the publisher's start; it logs as the publisher does.
constexpr Agent::LogSite kLog{Agent::LogComponent::Capture, 0x32fa8};

constexpr uint32_t kCreateFlags = abschema::ProcessEventData::kCreate;
constexpr uint64_t kCapSysAdmin = 1ULL << 21;
// The role of the device of the executed file in an exec exit's row of the parameter-role table.
constexpr int32_t kRoleExecutedDevice = 1;
constexpr int32_t kRoleExecutedSubvolume = 2;
constexpr int32_t kRoleMountNamespace = 3;
constexpr int32_t kRoleRootMount = 4;
constexpr int32_t kRoleRootInode = 5;
constexpr int32_t kRoleRootSubvolume = 6;
constexpr int32_t kRoleExecutedMount = 7;
constexpr int32_t kRoleExecutedGeneration = 8;
constexpr uint32_t kOpenWrite = 2;  // the library's open-flag bits
constexpr uint32_t kOpenAppend = 8;

// A NUL-terminated text inside a fixed buffer; never reads past the buffer.
template <size_t N>
std::string fixedText(const char (&buffer)[N]) {
    return std::string(buffer, strnlen(buffer, N));
}

std::vector<std::string> splitArgs(const scap_threadinfo& entry) {
    std::vector<std::string> args;
    const size_t length = std::min<size_t>(entry.args_len, sizeof(entry.args));
    size_t offset = 0;
    while (offset < length) {
        const size_t size = strnlen(entry.args + offset, sizeof(entry.args) - offset);
        args.emplace_back(entry.args + offset, size);
        offset += size + 1;
    }
    return args;
}

std::string cpusetOf(const std::vector<std::pair<std::string, std::string>>& cgroups) {
    for (const auto& [subsystem, path] : cgroups) {
        if (subsystem == "cpuset") {
            return path;
        }
    }
    return {};
}

void addStdFds(sinsp_threadinfo& thread, ProcessChainMap& chains,
               abschema::ProcessEventData& record) {
    if (thread.m_tty != 0) {
        record.hasTty = 1;
        record.tty = thread.m_tty & 0xff;
    }
    sinsp_fdtable* table = thread.get_fd_table();
    bool chained = false;
    for (uint32_t fd = 0; fd <= 2; ++fd) {
        abschema::ProcessFdData entry;
        entry.fd = fd;
        const sinsp_fdinfo* info = table != nullptr ? table->find(fd) : nullptr;
        if (info != nullptr) {
            entry.typeChar = info->get_typechar();
            if (record.hasTty && info->m_type == SCAP_FD_FIFO && !chained) {
                record.processChain = chains.join(record.target.pid, record.target.parentPid,
                                                  record.target.createTime);
                chained = true;
            }
            if (info->m_type == SCAP_FD_FILE || info->m_type == SCAP_FD_FILE_V2) {
                const std::string& name = info->m_name;
                if (name.size() > 8 && name.compare(0, 9, "/dev/pts/") == 0) {
                    entry.typeChar = 'T';
                } else if (name == "/dev/null") {
                    entry.typeChar = 'N';
                } else {
                    entry.path = name;
                }
                entry.isWrite = (info->m_openflags & kOpenWrite) != 0;
                entry.isAppend = (info->m_openflags & kOpenAppend) != 0;
            }
        }
        record.fds.push_back(std::move(entry));
    }
}

// The users of a process of the start-up table for the process-information cache.
ProcessUsers startupUsers(const scap_threadinfo& entry, const ProcessInfoCache& cache) {
    ProcessUsers users;
    users.real = cache.realUserOf(static_cast<int64_t>(entry.pid));
    users.login = entry.loginuid;
    users.effective = entry.uid;
    return users;
}

// The start-up record of one table entry.
std::shared_ptr<abschema::ProcessEventData> startupRecord(const scap_threadinfo& entry,
                                                          const InitialProcessTable& table,
                                                          ProcessInfoCache& cache) {
    auto record = std::make_shared<abschema::ProcessEventData>();
    record->eventFlags = kCreateFlags;
    record->eventTime = entry.clone_ts;
    record->target.createTime = entry.clone_ts;
    record->target.pid = static_cast<int64_t>(entry.pid);
    record->target.uid = entry.uid;
    record->target.gid = entry.gid;
    record->target.exePath = fixedText(entry.exepath);
    stripDeletedSuffix(record->target.exePath);
    record->isAdmin = entry.uid == 0;
    record->isElevated = entry.uid == 0 && entry.loginuid != 0;

    const std::string exe = fixedText(entry.exe);
    std::vector<std::string> args = splitArgs(entry);
    // Every thread gets a record, but the cache keeps the process's own identity (its main
    // thread's), so that later records of the process carry the key its start-up record had.
    const int64_t nameHash = processNameHash(exe, args);
    if (entry.tid == entry.pid) {
        record->target.processKey =
            cache.add(record->target.pid, entry.clone_ts, nameHash, record->target.exePath,
                      startupUsers(entry, cache), static_cast<int64_t>(entry.ptid));
    } else {
        record->target.processKey = makeProcessKey(record->target.pid, entry.clone_ts, nameHash);
    }
    record->args.reserve(args.size() + 1);
    record->args.push_back(exe);
    for (std::string& arg : args) {
        record->args.push_back(std::move(arg));
    }

    const size_t cgroupsLength = std::min<size_t>(
        static_cast<size_t>(std::max(entry.cgroups.len, 0)), sizeof(entry.cgroups.path));
    const std::string cpuset = cpusetOf(parseCgroups(entry.cgroups.path, cgroupsLength));
    if (cpuset.size() > 1) {
        record->target.containedPid = static_cast<int64_t>(entry.vpgid);
        record->target.cgroups = "cpuset:" + cpuset;
    }

    record->parent.pid = static_cast<int64_t>(entry.ptid);
    if (entry.ptid != 0) {
        const auto parent = table.lower_bound(entry.ptid);  // the first entry of that process
        if (parent != table.end() && parent->first == entry.ptid && parent->second != nullptr) {
            const scap_threadinfo& p = *parent->second;
            record->parent.exePath = fixedText(p.exepath);
            stripDeletedSuffix(record->parent.exePath);
            record->parent.createTime = p.clone_ts;
            record->parent.processKey =
                makeProcessKey(static_cast<int64_t>(entry.ptid), p.clone_ts,
                               processNameHash(fixedText(p.exe), splitArgs(p)));
        }
    }
    record->isExistingProcess = 1;
    return record;
}

}  // namespace

int64_t processNameHash(const std::string& exe, const std::vector<std::string>& args) {
    return Agent::byteSum(exe, args);
}

const std::vector<std::string>& keptEnvironmentPrefixes() {
    static const std::vector<std::string> prefixes{
        "LD_", "SUDO_A", "CWD", "HIST", "http_proxy", "https_proxy", "SSH_AUTH_SOCK=/tmp/ssh-",
        "PWD"};
    return prefixes;
}

std::vector<std::pair<std::string, std::string>> parseCgroups(const char* buffer, size_t length) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t offset = 0;
    while (buffer != nullptr && offset < length) {
        const char* entry = buffer + offset;
        const size_t entryLength = strnlen(entry, length - offset);
        const void* equals = std::memchr(entry, '=', entryLength);
        if (equals == nullptr) {
            break;
        }
        const size_t subsystemLength =
            static_cast<size_t>(static_cast<const char*>(equals) - entry);
        std::string subsystem(entry, subsystemLength);
        std::string path(entry + subsystemLength + 1, entryLength - subsystemLength - 1);
        offset += subsystemLength + 1 + path.size() + 1;

        const size_t suffix = subsystem.find("_cgroup");
        if (suffix != std::string::npos) {
            subsystem.erase(suffix, 7);
        }
        if (subsystem == "perf") {
            subsystem = "perf_event";
        } else if (subsystem == "mem") {
            subsystem = "memory";
        } else if (subsystem == "io") {
            subsystem = "blkio";
        }
        entries.emplace_back(std::move(subsystem), std::move(path));
    }
    return entries;
}

void stripDeletedSuffix(std::string& path) {
    static constexpr char kSuffix[] = " (deleted)";
    constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
    if (path.size() < kSuffixLength ||
        path.compare(path.size() - kSuffixLength, kSuffixLength, kSuffix) != 0) {
        return;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        path.erase(path.size() - kSuffixLength);
    }
}

void reportInitialProcesses(const InitialProcessTable& table, TelemetrySink& sink,
                            ProcessInfoCache& cache) {
    if (table.empty()) {
        return;
    }
    const scap_threadinfo* first = table.begin()->second;
    auto kernel = std::make_shared<abschema::ProcessEventData>();
    kernel->eventFlags = kCreateFlags;
    kernel->eventTime = first != nullptr ? first->clone_ts : 0;
    kernel->target.createTime = kernel->eventTime;
    kernel->target.exePath = "kernel";
    kernel->target.processKey = makeProcessKey(0, kernel->eventTime, processNameHash("kernel", {}));
    kernel->isExistingProcess = 1;
    kernel->isAdmin = 1;
    sink.postTelemetry(std::move(kernel));

    for (const auto& [pid, entry] : table) {
        if (entry != nullptr) {
            sink.postTelemetry(startupRecord(*entry, table, cache));
        }
    }
}

void scanInitialProcesses(TelemetrySink& sink, ProcessInfoCache& cache) {
    char error[SCAP_LASTERR_SIZE] = {};
    scap_open_args args{};
    int32_t rc = 0;
    scap_t* handle = scap_open(&args, &scap_nodriver_engine, error, &rc);
    if (handle == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:630 {}",
                   std::string(error, strnlen(error, sizeof(error))));
        return;
    }
    scap_platform* platform = scap_linux_alloc_platform(nullptr, nullptr);
    if (platform == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:630 {}",
                   std::string("cannot allocate the process table"));
        scap_close(handle);
        return;
    }
    // Every thread gets its start-up record, so the library reads each process's task list too.
    // The records use no descriptors, and the full scan would stat every kind of them: the
    // library stops its descriptor lookup after the first one (0 would mean no limit).
    auto* linuxPlatform = reinterpret_cast<scap_linux_platform*>(platform);
    linuxPlatform->m_minimal_scan = false;
    linuxPlatform->m_fd_lookup_limit = 1;

    // The library reads /proc while it sets the platform up. When that fails it has already freed
    // the platform itself, so it must not be freed again here.
    if (scap_platform_init(platform, error, handle->m_engine, &args) != SCAP_SUCCESS) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:630 {}",
                   std::string(error, strnlen(error, sizeof(error))));
        scap_close(handle);
        return;
    }
    if (platform->m_proclist.m_proclist == nullptr) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:640 ");
        scap_platform_close(platform);
        scap_platform_free(platform);
        scap_close(handle);
        return;
    }

    InitialProcessTable table;
    for (const scap_threadinfo* entry = platform->m_proclist.m_proclist; entry != nullptr;
         entry = static_cast<const scap_threadinfo*>(entry->hh.next)) {
        table.emplace(entry->pid, entry);
    }
    reportInitialProcesses(table, sink, cache);

    scap_platform_close(platform);
    scap_platform_free(platform);
    scap_close(handle);
}

namespace {

// The mount namespace and root the exec event names; nullopt from a driver that sends them not.
std::optional<ExecutedView> executedViewOf(sinsp_evt* exec) {
    const auto ns = roleParam<uint64_t>(exec, kRoleMountNamespace);
    const auto mount = roleParam<uint64_t>(exec, kRoleRootMount);
    const auto inode = roleParam<uint64_t>(exec, kRoleRootInode);
    const auto subvolume = roleParam<uint64_t>(exec, kRoleRootSubvolume);
    if (!ns || !mount || !inode || !subvolume) {
        return std::nullopt;
    }
    return ExecutedView{*ns, *mount, *inode, *subvolume};
}

}  // namespace

abschema::ProcessEventData buildExecRecord(sinsp_evt* exec, sinsp_threadinfo& thread,
                                           int64_t nameHash, ProcessInfoCache& cache,
                                           ProcessChainMap& chains) {
    abschema::ProcessEventData record;
    record.eventFlags = kCreateFlags;
    record.eventTime = exec->get_ts();
    record.target.pid = thread.m_pid;
    record.target.createTime = thread.m_clone_ts;
    record.target.exePath = thread.m_exepath;
    // Lets the process sink tell, without asking the file system, whether the file it hashed
    // under this path is the one that was run.
    record.target.exeInode = thread.m_exe_ino;
    record.target.exeChangeTime = thread.m_exe_ino_ctime;
    record.target.exeModifyTime = thread.m_exe_ino_mtime;
    // The path the process ran names its executable in the agent's view only if the process ran
    // in it: the kernel's word at the exec, or, from a driver that gives none, the process's view
    // read now.
    record.target.exeView = executableViewAtExec(executedViewOf(exec), thread.m_pid);
    // The kernel's own word on the device and the subvolume of the file it executed. Only both
    // together name the file: a driver that sends neither, or the device alone, leaves the
    // device unknown.
    const std::optional<uint64_t> subvolume = roleParam<uint64_t>(exec, kRoleExecutedSubvolume);
    record.target.exeDevice =
        subvolume ? roleParam<uint32_t>(exec, kRoleExecutedDevice).value_or(0) : 0;
    record.target.exeSubvolume = subvolume.value_or(0);
    // The mount it was executed through tells its file system from one put on the same device
    // later; with the generation the file can be found again by what it is. Both stand only
    // beside the device.
    if (record.target.exeDevice != 0) {
        record.target.exeMountId = roleParam<uint64_t>(exec, kRoleExecutedMount).value_or(0);
        record.target.exeGeneration =
            roleParam<uint32_t>(exec, kRoleExecutedGeneration).value_or(0);
    }
    record.target.processKey =
        cache.add(thread.m_pid, thread.m_clone_ts, nameHash, record.target.exePath,
                  threadUsers(thread, cache, 0), thread.m_ptid);
    record.target.uid = thread.m_uid;
    record.target.gid = thread.m_gid;
    record.cwd = thread.get_cwd();

    const uint32_t uid = record.target.uid;
    const uint32_t loginUid = thread.m_loginuid;
    if (uid == 0) {
        record.isAdmin = 1;
        record.isElevated = loginUid != 0;
    } else {
        record.isAdmin = (thread.m_cap_effective & kCapSysAdmin) != 0;
        record.isElevated = record.isAdmin && loginUid != uid;
    }

    const std::string& cpuset = thread.get_cgroup("cpuset");
    if (cpuset.size() > 1) {
        record.target.containedPid = thread.m_vpgid;
        record.target.cgroups = "cpuset:" + cpuset;
    }

    record.args.reserve(thread.m_args.size() + 1);
    record.args.push_back(thread.m_exe);
    record.args.insert(record.args.end(), thread.m_args.begin(), thread.m_args.end());

    for (const std::string& entry : thread.get_env()) {
        for (const std::string& prefix : keptEnvironmentPrefixes()) {
            if (entry.size() >= prefix.size() && entry.compare(0, prefix.size(), prefix) == 0) {
                record.env.push_back(entry);
            }
        }
    }

    record.parent.pid = thread.m_ptid;
    sinsp_threadinfo* parent = thread.get_parent_thread();
    if (parent != nullptr) {
        record.parent.pid = parent->m_pid;
    }
    if (parent != nullptr && parent->m_pid > 0) {
        record.parent.createTime = parent->m_clone_ts;
        record.parent.exePath = parent->m_exepath;
        stripDeletedSuffix(record.parent.exePath);
        record.target.parentPid = record.parent.pid;
        const uint64_t key = makeProcessKey(record.parent.pid, record.parent.createTime,
                                            processNameHash(parent->m_exe, parent->m_args));
        record.parent.processKey = key;
        record.target.parentKey = key;
    } else {
        const ProcessInfo known = cache.lookup(record.parent.pid);
        if (known.processKey != 0) {
            record.parent.processKey = known.processKey;
            record.parent.createTime = known.createTime;
        }
    }

    addStdFds(thread, chains, record);
    return record;
}

}  // namespace falco
