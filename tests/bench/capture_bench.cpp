// The capture's cost under a storm of short process executions: the same fixed storm (5,000 runs
// of /bin/true over 4 workers by default) alternately without the agent and with the real daemon
// capturing through the modern BPF probe (A/B/A/B...), so that a drift of the machine's load does
// not pass for the agent's cost. Prints, per pair, the storm's time without and with the agent and
// their ratio, the daemon's CPU time, the events and drops that the capture library's own
// counters (the modern probe's per-CPU counter map, read with bpftool) show for the storm, and how
// many exec records reached the bundles. Run as root:
//
//   capture_bench [executions] [workers] [pairs]
//
// The daemon is found through OMBREL_BIN, else as <build>/ombrel.

#include <fcntl.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include <set>

#include "records/wire_kinds.h"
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

// User plus system CPU time of a process in seconds.
double cpuSeconds(pid_t pid) {
    return std::chrono::duration<double>(TestSupport::cpuTime(pid)).count();
}

bool waitForCapture(const TestSupport::TempInstallRoot& root, std::chrono::seconds timeout) {
    return TestSupport::waitForLogLine(root, TestSupport::kCaptureOpenLine, timeout);
}

// Runs a program and returns what it wrote to its standard output; empty when it could not run.
std::string outputOf(const std::vector<std::string>& command) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[65536];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(pipeFds[0]);
    return output;
}

// The ids of the BPF maps that the process holds open, from its descriptors' fdinfo.
std::set<uint64_t> mapIdsOf(pid_t pid) {
    std::set<uint64_t> ids;
    const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code error;
    for (fs::directory_iterator it(fdinfo, error), end; !error && it != end; it.increment(error)) {
        std::ifstream in(it->path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("map_id:", 0) == 0) {
                ids.insert(std::stoull(line.substr(7)));
            }
        }
    }
    return ids;
}

// The ids of the modern probe's per-CPU counter maps that exist now.
std::set<uint64_t> counterMapIds() {
    std::set<uint64_t> ids;
    rapidjson::Document maps;
    const std::string listing = outputOf({"bpftool", "map", "show", "-j"});
    if (maps.Parse(listing.c_str()).HasParseError() || !maps.IsArray()) {
        return ids;
    }
    for (const auto& map : maps.GetArray()) {
        if (map.HasMember("name") && map["name"].IsString() &&
            std::string(map["name"].GetString()) == "counter_maps" && map["id"].IsUint64()) {
            ids.insert(map["id"].GetUint64());
        }
    }
    return ids;
}

struct CaptureCounters {
    bool read = false;
    uint64_t events = 0;
    uint64_t drops = 0;  // full buffer and oversized events, as the library counts them
};

// The capture library's counters of one counter map, summed over the CPUs.
CaptureCounters readCounters(uint64_t mapId) {
    CaptureCounters counters;
    rapidjson::Document dump;
    const std::string text =
        outputOf({"bpftool", "map", "dump", "id", std::to_string(mapId), "-j"});
    if (dump.Parse(text.c_str()).HasParseError() || !dump.IsArray()) {
        return counters;
    }
    for (const auto& entry : dump.GetArray()) {
        if (!entry.HasMember("formatted") || !entry["formatted"].HasMember("value")) {
            return counters;
        }
        const auto& value = entry["formatted"]["value"];
        const auto field = [&](const char* name) -> uint64_t {
            return value.HasMember(name) && value[name].IsUint64() ? value[name].GetUint64() : 0;
        };
        counters.events += field("n_evts");
        counters.drops += field("n_drops_buffer") + field("n_drops_max_event_size");
    }
    counters.read = true;
    return counters;
}

}  // namespace

int main(int argc, char** argv) {
    const int executions = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (executions <= 0 || workers <= 0 || pairs <= 0) {
        std::fprintf(stderr, "usage: %s [executions] [workers] [pairs]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!TestSupport::modernBpfLoadable(why)) {
        std::printf("capture_bench: not run: %s\n", why.c_str());
        return 0;
    }
    if (std::getenv("OMBREL_BIN") == nullptr) {
        const fs::path built =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "ombrel";
        setenv("OMBREL_BIN", built.c_str(), 1);
    }
    TestSupport::TempInstallRoot root(R"({"logging.levels": "4:I"})");
    TestSupport::PrivateHost host;
    if (!root.ok() || !host.ok() || !TestSupport::privateMountNamespaceAvailable()) {
        std::printf("capture_bench: not run: no agent program or no private mount namespace\n");
        return 0;
    }
    root.writeFile("var/status/use-falco-ebpf", "");
    const bool bpftool = !outputOf({"bpftool", "version"}).empty();
    const std::string truePath = fs::canonical("/bin/true").string();

    runStorm(std::min(executions, 500), workers);  // warm the page cache
    std::printf("storm: %d executions of /bin/true on %d workers, %d pairs\n", executions, workers,
                pairs);
    std::printf(
        "pair  without agent  with agent  ratio  daemon CPU  events    drops  exec records\n");
    std::vector<double> ratios;
    for (int pair = 1; pair <= pairs; ++pair) {
        const StormResult without = runStorm(executions, workers);

        fs::remove_all(root.path("var/telemcache"));
        TestSupport::AgentOptions options;
        options.host = &host;
        options.tickMs = 0;
        TestSupport::AgentProcess agent(root, options);
        if (!waitForCapture(root, 60s)) {
            std::printf("capture_bench: the daemon did not open the capture\n%s\n",
                        agent.err().c_str());
            return 1;
        }
        // The agent's own counter map: other capture programs may run on the machine.
        std::optional<uint64_t> mapId;
        const std::set<uint64_t> held = mapIdsOf(agent.pid());
        for (uint64_t id : bpftool ? counterMapIds() : std::set<uint64_t>{}) {
            if (held.count(id) != 0) {
                mapId = id;
            }
        }
        const CaptureCounters countersBefore = mapId ? readCounters(*mapId) : CaptureCounters{};
        const double cpuBefore = cpuSeconds(agent.pid());
        const StormResult with = runStorm(executions, workers);
        std::this_thread::sleep_for(2s);  // the loop drains what the storm left in the buffers
        const double cpuDuring = cpuSeconds(agent.pid()) - cpuBefore;
        const CaptureCounters countersAfter = mapId ? readCounters(*mapId) : CaptureCounters{};
        agent.signal(SIGTERM);
        if (agent.waitExit(120s) != 0) {
            std::printf("capture_bench: the daemon did not stop cleanly\n");
            return 1;
        }
        std::size_t execRecords = 0;
        for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
                 TestSupport::decodeBundleDirectory(root.path("var/telemcache")),
                 Wire::RecordKind::kProcess)) {
            if ((event.event_flags() & 8) != 0 && event.target().executable().path() == truePath) {
                ++execRecords;
            }
        }
        const double ratio = with.seconds / without.seconds;
        ratios.push_back(ratio);
        const bool counted = countersBefore.read && countersAfter.read;
        std::printf(
            "%4d  %11.2f s  %8.2f s  %5.2f  %8.2f s  %8s  %6s  %zu of %d%s\n", pair,
            without.seconds, with.seconds, ratio, cpuDuring,
            counted ? std::to_string(countersAfter.events - countersBefore.events).c_str() : "?",
            counted ? std::to_string(countersAfter.drops - countersBefore.drops).c_str() : "?",
            execRecords, executions,
            without.failures + with.failures != 0 ? " (some runs failed)" : "");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio with / without the agent: min %.2f, median %.2f\n", ratios.front(),
                ratios[ratios.size() / 2]);
    if (!bpftool) {
        std::printf("events and drops not shown: bpftool is not installed\n");
    }
    return 0;
}
