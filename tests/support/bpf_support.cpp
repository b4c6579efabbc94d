/*
 * Checks, cheapest first, whether the capture probe can load: an effective user id of 0, the
 * kernel's BTF file, then the effective capability mask read from /proc/self/status. The first
 * check that fails sets `why` and returns false.
 */
#include "tests/support/bpf_support.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace TestSupport {

bool modernBpfLoadable(std::string& why) {
    if (geteuid() != 0) {
        why = "not running as root";
        return false;
    }
    if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) {
        why = "the kernel exposes no BTF (/sys/kernel/btf/vmlinux is missing)";
        return false;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t effective = 0;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // CapEff is hexadecimal after the seven-character key, and stoull skips the tab before
            // it; with no such line the mask stays 0 and fails the check below.
            effective = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    constexpr uint64_t kSysAdmin = 1ULL << 21, kPerfmon = 1ULL << 38, kBpf = 1ULL << 39;
    // CAP_SYS_ADMIN alone is enough; without it, both CAP_PERFMON and CAP_BPF must be set, and one
    // of the two does not pass.
    if ((effective & kSysAdmin) == 0 && (effective & (kPerfmon | kBpf)) != (kPerfmon | kBpf)) {
        why = "neither CAP_SYS_ADMIN nor CAP_BPF with CAP_PERFMON is effective";
        return false;
    }
    return true;
}

}  // namespace TestSupport
