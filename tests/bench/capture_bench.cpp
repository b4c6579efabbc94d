// The capture's cost under a storm of short process executions: the same fixed storm (20,000 runs
// of /bin/true over 4 workers by default) without the agent, with the real daemon capturing
// through the modern BPF probe, and without the agent again. Prints the storm's slowdown, the daemon's CPU time, the
// daemon's per-type event counters, the capture library's drop count and how many exec records
// reached the bundles. Run as root:
//
//   capture_bench [executions] [workers]
//
// The daemon is found through OMBREL_BIN, else as <build>/ombrel.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schemas/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bpf_support.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/temp_install_root.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct StormResult {
    double seconds = 0;
    int failures = 0;
};

StormResult runStorm(int executions, int workers) {
    std::atomic<int> failures{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        const int share = executions / workers + (w < executions % workers ? 1 : 0);
        threads.emplace_back([share, &failures] {
            char program[] = "/bin/true";
            char* argv[] = {program, nullptr};
            for (int i = 0; i < share; ++i) {
                pid_t child = 0;
                int status = 0;
                if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0 ||
                    waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return {std::chrono::duration<double>(Clock::now() - begin).count(), failures.load()};
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool waitForCapture(const TestSupport::TempInstallRoot& root, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        TestSupport::waitForMainLoopPass(root, 5s);  // its warning flushes the log
        if (root.logText().find("32fa8:419 driver open success") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int executions = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
    if (executions <= 0 || workers <= 0) {
        std::fprintf(stderr, "usage: %s [executions] [workers]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        std::printf("capture_bench: not run: %s\n", why.c_str());
        return 0;
    }
    if (std::getenv("OMBREL_BIN") == nullptr) {
        const fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "ombrel";
        setenv("OMBREL_BIN", built.c_str(), 1);
    }
    TestSupport::TempInstallRoot root(R"({"logging.levels": "4:D"})");
    TestSupport::PrivateHost host;
    if (!root.ok() || !host.ok() || !TestSupport::privateMountNamespaceAvailable()) {
        std::printf("capture_bench: not run: no agent program or no private mount namespace\n");
        return 0;
    }
    root.writeFile("var/status/use-falco-ebpf", "");

    runStorm(std::min(executions, 500), workers);  // warm the page cache
    const StormResult before = runStorm(executions, workers);

    TestSupport::AgentOptions options;
    options.host = &host;
    options.tickMs = 0;
    TestSupport::AgentProcess agent(root, options);
    if (!waitForCapture(root, 60s)) {
        std::printf("capture_bench: the daemon did not open the capture\n%s\n", agent.err().c_str());
        return 1;
    }
    const double cpuBefore = cpuSeconds(agent.pid());
    const StormResult captured = runStorm(executions, workers);
    std::this_thread::sleep_for(2s);  // the loop drains what the storm left in the buffers
    const double cpuDuring = cpuSeconds(agent.pid()) - cpuBefore;
    agent.signal(SIGTERM);
    if (agent.waitExit(120s) != 0) {
        std::printf("capture_bench: the daemon did not stop cleanly\n");
        return 1;
    }
    // The storm without the agent runs before and after, so that a drift of the machine's load
    // does not pass for the agent's cost.
    const StormResult after = runStorm(executions, workers);
    const double baseline = (before.seconds + after.seconds) / 2;

    // Per-type counters as the publisher logs them when it stops, and the last drop count.
    const std::string log = root.logText();
    std::map<std::string, std::pair<uint64_t, uint64_t>> byName;
    uint64_t totalIn = 0;
    const std::regex typeLine(" 04 32fa8:498 (\\S+) in: (\\d+) used: (\\d+)");
    for (std::sregex_iterator it(log.begin(), log.end(), typeLine), end; it != end; ++it) {
        auto& counts = byName[(*it)[1]];
        const uint64_t in = std::stoull((*it)[2]);
        // The stop and the destruction both write the lines; keep one set.
        counts = {std::max(counts.first, in), std::max(counts.second, uint64_t{std::stoull((*it)[3])})};
    }
    for (const auto& [name, counts] : byName) {
        totalIn += counts.first;
    }
    uint64_t drops = 0;
    const std::regex dropLine(" 04 32fa8:560 Drops \\+\\d+ (\\d+)");
    for (std::sregex_iterator it(log.begin(), log.end(), dropLine), end; it != end; ++it) {
        drops = std::stoull((*it)[1]);
    }
    const std::string truePath = fs::canonical("/bin/true").string();
    std::size_t execRecords = 0;
    for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
             TestSupport::decodeBundleDirectory(root.path("var/telemcache")),
             Wire::RecordKind::kProcess)) {
        if ((event.event_flags() & 8) != 0 && event.target().executable().path() == truePath) {
            ++execRecords;
        }
    }

    std::printf("storm: %d executions of /bin/true on %d workers\n", executions, workers);
    std::printf("without agent: %.2f s before, %.2f s after (%d failed)\n", before.seconds,
                after.seconds, before.failures + after.failures);
    std::printf("with agent:    %.2f s (%d failed)\n", captured.seconds, captured.failures);
    std::printf("slowdown: %.2fx\n", captured.seconds / baseline);
    std::printf("daemon CPU during the storm: %.2f s (%.0f%% of the storm's wall time)\n", cpuDuring,
                100.0 * cpuDuring / captured.seconds);
    std::printf("events read: %llu in total\n", static_cast<unsigned long long>(totalIn));
    for (const char* name : {"execve", "clone", "clone3", "fork", "vfork", "procexit", "open", "openat",
                             "close", "connect", "socket", "unlinkat", "mount"}) {
        const auto found = byName.find(name);
        if (found != byName.end()) {
            std::printf("  %-9s in %llu used %llu\n", name,
                        static_cast<unsigned long long>(found->second.first),
                        static_cast<unsigned long long>(found->second.second));
        }
    }
    std::printf("drops counted by the capture library: %llu\n", static_cast<unsigned long long>(drops));
    std::printf("exec records of %s in bundles: %zu of %d\n", truePath.c_str(), execRecords, executions);
    return 0;
}
