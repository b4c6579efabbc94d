/*
 * Fills a parsed record's pid, and its process key and create time only when the process cache
 * confirms them.
 */
#include "capture/logins/login_process.h"

#include "shared/clock.h"

namespace Agent {

namespace {
// The times compared are unsigned.
constexpr auto kSecondNs = static_cast<uint64_t>(kNsPerSecond);

bool runsProgram(const ProcessInfo& info, std::string_view program) {
    const std::string_view path(info.exePath);
    // The file name after the last slash, or the whole text when it has none.
    const size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == program;
}
}  // namespace

ProcessInfo attachLoggedProcess(int64_t pid, const ProcessInfoCache& processes,
                                abschema::AuthEventData& record, std::string_view program) {
    record.pid = pid > 0 ? pid : 0;
    if (record.pid == 0) {
        return {};
    }
    const ProcessInfo info = processes.lookup(record.pid);
    // Whole seconds: a process created at 10.7 s counts as existing for a record stamped 10.0 s.
    if (info.processKey == 0 || info.createTime / kSecondNs > record.timestampNs / kSecondNs) {
        return {};
    }
    if (!program.empty() && !runsProgram(info, program)) {
        // The cache names another program: the record keeps no pid.
        record.pid = 0;
        return {};
    }
    record.processKey = info.processKey;
    record.processCreateTime = info.createTime;
    return info;
}

}  // namespace Agent
