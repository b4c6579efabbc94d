#include "capture/logins/login_process.h"

#include "shared/clock.h"

namespace Agent {

namespace {
// The times compared are unsigned.
constexpr auto kSecondNs = static_cast<uint64_t>(kNsPerSecond);
}  // namespace

ProcessInfo attachLoggedProcess(int64_t pid, const ProcessInfoCache& processes,
                                abschema::AuthEventData& record) {
    record.pid = pid > 0 ? pid : 0;
    if (record.pid == 0) {
        return {};
    }
    const ProcessInfo info = processes.lookup(record.pid);
    if (info.processKey == 0 || info.createTime / kSecondNs > record.timestampNs / kSecondNs) {
        return {};
    }
    record.processKey = info.processKey;
    record.processCreateTime = info.createTime;
    return info;
}

}  // namespace Agent
