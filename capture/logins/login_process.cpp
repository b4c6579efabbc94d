#include "capture/logins/login_process.h"

namespace Agent {

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;
}  // namespace

ProcessInfo attachLoggedProcess(int64_t pid, const ProcessInfoCache& processes,
                                abschema::AuthEventData& record) {
    record.pid = pid > 0 ? pid : 0;
    if (record.pid == 0) {
        return {};
    }
    const ProcessInfo info = processes.lookup(record.pid);
    if (info.processKey == 0 ||
        info.createTime / kNsPerSecond > record.timestampNs / kNsPerSecond) {
        return {};
    }
    record.processKey = info.processKey;
    record.processCreateTime = info.createTime;
    return info;
}

}  // namespace Agent
