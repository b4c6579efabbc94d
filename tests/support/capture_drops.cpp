#include "tests/support/capture_drops.h"

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace TestSupport {

namespace {

// The probe's per-CPU counters, in this order (falcosecurity-libs 0.20.0): events sent, drops for a
// full ring buffer, the same by category of system call (fourteen), drops for an event's size.
constexpr size_t kCounters = 17;
constexpr size_t kDropsBuffer = 1;
constexpr size_t kDropsExecveExit = 5;
constexpr size_t kDropsEventSize = 16;
constexpr const char* kMapName = "counter_maps";

long bpfCall(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof(attr));
}

// The id of the BPF map behind descriptor `fd` of process `pid`, from its fdinfo (0 when it is
// none).
uint32_t mapIdOf(pid_t pid, const std::string& fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    for (std::string key; info >> key;) {
        if (key == "map_id:") {
            uint32_t id = 0;
            return info >> id ? id : 0;
        }
        info.ignore(1 << 16, '\n');
    }
    return 0;
}

// Adds the counters of the map `id` to `drops` when it is the probe's counter map.
bool addCounters(uint32_t id, CaptureDrops& drops) {
    bpf_attr attr{};
    attr.map_id = id;
    const int fd = static_cast<int>(bpfCall(BPF_MAP_GET_FD_BY_ID, attr));
    if (fd < 0) {
        return false;
    }
    bpf_map_info info{};
    attr = {};
    attr.info.bpf_fd = static_cast<uint32_t>(fd);
    attr.info.info_len = sizeof(info);
    attr.info.info = reinterpret_cast<uint64_t>(&info);
    bool read = bpfCall(BPF_OBJ_GET_INFO_BY_FD, attr) == 0 &&
                std::strncmp(info.name, kMapName, sizeof(info.name)) == 0 &&
                info.type == BPF_MAP_TYPE_ARRAY && info.key_size == sizeof(uint32_t) &&
                info.value_size == kCounters * sizeof(uint64_t);
    for (uint32_t cpu = 0; read && cpu < info.max_entries; ++cpu) {
        std::array<uint64_t, kCounters> counters{};
        attr = {};
        attr.map_fd = static_cast<uint32_t>(fd);
        attr.key = reinterpret_cast<uint64_t>(&cpu);
        attr.value = reinterpret_cast<uint64_t>(counters.data());
        read = bpfCall(BPF_MAP_LOOKUP_ELEM, attr) == 0;
        drops.total += counters[kDropsBuffer] + counters[kDropsEventSize];
        drops.executions += counters[kDropsExecveExit];
    }
    ::close(fd);
    return read;
}

}  // namespace

std::optional<CaptureDrops> captureDropsOf(pid_t agent) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path fds = "/proc/" + std::to_string(agent) + "/fd";
    for (fs::directory_iterator it(fds, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError).string() != "anon_inode:bpf-map") {
            continue;
        }
        const uint32_t id = mapIdOf(agent, it->path().filename().string());
        CaptureDrops drops;
        if (id != 0 && addCounters(id, drops)) {
            return drops;
        }
    }
    return std::nullopt;
}

}  // namespace TestSupport
