// The capture's cost under storms, each run the same way alternately without the agent and with
// the real daemon capturing through the modern BPF probe (A/B/A/B...), so that a drift of the
// machine's load does not pass for the agent's cost:
//
// - exec: short process executions (5,000 runs of /bin/true over 4 workers by default); prints,
//   per pair, the storm's time without and with the agent and their ratio, the daemon's CPU time,
//   the events and drops that the capture library's own counters (the modern probe's per-CPU
//   counter map, read with bpftool) show for the storm, and how many exec records reached the
//   bundles;
// - files: files under /root/ each created and written, renamed, chmod-ed and unlinked (20,000 by
//   default, four reported file events each); prints the same, with the file records that
//   reached the bundles.
//
// - memory: the files storm (50,000 files, 200,000 file events by default) with the daemon only;
//   prints its resident size once it has settled at idle, the highest seen during and after the
//   storm, and 60 s after the storm ended, when a burst's memory should have been given back.
//
// Both timed storms end with the daemon's CPU per 1,000 execs or per 10,000 file events, min and
// median. With OMBREL_BASELINE_BIN naming another build of the daemon (the one before a change),
// every pair also runs that one, and its figure is printed beside. The daemon's CPU is read once
// everything the storm caused has gone through the sinks and the bundler. Run as root:
//
//   capture_bench [exec|files|memory] [count] [workers] [pairs]
//
// The daemon is found through OMBREL_BIN, else as <build>/ombrel.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

enum class Storm { Exec, Files };

// How long the memory mode lets a fresh daemon settle before its idle size is read, and how long
// after the storm it reads the size that counts.
constexpr auto kSettleTime = 15s;
constexpr auto kAfterStorm = 60s;

// Where the file storm works: under /root/, which the default rules report.
const fs::path kFileStormDir = "/root/ombrel-capture-bench";

// One worker's share of the storm; false when a run failed.
bool stormStep(Storm storm, int worker, int index) {
    if (storm == Storm::Exec) {
        char program[] = "/bin/true";
        char* argv[] = {program, nullptr};
        pid_t child = 0;
        int status = 0;
        return posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0 &&
               waitpid(child, &status, 0) == child && WIFEXITED(status);
    }
    const std::string base =
        (kFileStormDir / ("w" + std::to_string(worker) + "-" + std::to_string(index))).string();
    const std::string renamed = base + ".moved";
    const int fd = ::open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, "0123456789abcdef", 16) == 16;
    ::close(fd);
    return written && ::rename(base.c_str(), renamed.c_str()) == 0 &&
           ::chmod(renamed.c_str(), 0600) == 0 && ::unlink(renamed.c_str()) == 0;
}

StormResult runStorm(Storm storm, int count, int workers) {
    std::error_code error;
    fs::create_directories(kFileStormDir, error);
    std::atomic<int> failures{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        const int share = count / workers + (w < count % workers ? 1 : 0);
        threads.emplace_back([storm, w, share, &failures] {
            for (int i = 0; i < share; ++i) {
                if (!stormStep(storm, w, i)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    fs::remove_all(kFileStormDir, error);
    return {elapsed, failures.load()};
}

// User plus system CPU time of a process in seconds.
double cpuSeconds(pid_t pid) {
    return std::chrono::duration<double>(TestSupport::cpuTime(pid)).count();
}

// The resident size of a process in MiB; 0 when it cannot be read.
double residentMiB(pid_t pid) {
    return static_cast<double>(TestSupport::residentBytes(pid)) / (1024.0 * 1024.0);
}

// Reads a process's resident size every 100 ms on a thread of its own and keeps the highest.
class PeakWatch {
public:
    explicit PeakWatch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), residentMiB(pid));
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~PeakWatch() { stopWatching(); }
    double stopWatching() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

struct MemorySizes {
    double idle = 0, peak = 0, after = 0;  // MiB
};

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

struct AgentRun {
    bool ok = false;
    double seconds = 0;  // the storm's time
    double cpu = 0;      // the daemon's CPU for the storm
    CaptureCounters before, after;
    std::size_t records = 0;  // exec or file records of the storm that reached the bundles
    MemorySizes memory;       // the memory mode's readings
};

// One storm with the daemon at `binary` capturing.
AgentRun runWithAgent(const std::string& binary, Storm storm, int count, int workers,
                      const TestSupport::TempInstallRoot& root,
                      const TestSupport::PrivateHost& host, bool bpftool,
                      const std::string& truePath, bool watchMemory) {
    AgentRun run;
    std::error_code copied;
    fs::copy_file(binary, root.program(), fs::copy_options::overwrite_existing, copied);
    if (copied) {
        std::printf("capture_bench: cannot install %s: %s\n", binary.c_str(),
                    copied.message().c_str());
        return run;
    }
    fs::remove_all(root.path("var/telemcache"));
    TestSupport::AgentOptions options;
    options.host = &host;
    options.tickMs = 0;
    TestSupport::AgentProcess agent(root, options);
    if (!waitForCapture(root, TestSupport::kCaptureOpenWait)) {
        std::printf("capture_bench: the daemon did not open the capture\n%s\n",
                    agent.err().c_str());
        return run;
    }
    // The agent's own counter map: other capture programs may run on the machine.
    std::optional<uint64_t> mapId;
    const std::set<uint64_t> held = mapIdsOf(agent.pid());
    for (uint64_t id : bpftool ? counterMapIds() : std::set<uint64_t>{}) {
        if (held.count(id) != 0) {
            mapId = id;
        }
    }
    std::optional<PeakWatch> peakWatch;
    if (watchMemory) {
        std::this_thread::sleep_for(kSettleTime);
        run.memory.idle = residentMiB(agent.pid());
        peakWatch.emplace(agent.pid());
    }
    run.before = mapId ? readCounters(*mapId) : CaptureCounters{};
    const double cpuBefore = cpuSeconds(agent.pid());
    const StormResult with = runStorm(storm, count, workers);
    const auto stormEnd = Clock::now();
    // The loop drains what the storm left in the buffers.
    std::this_thread::sleep_for(2s);
    run.seconds = with.seconds;
    run.after = mapId ? readCounters(*mapId) : CaptureCounters{};
    if (peakWatch) {
        std::this_thread::sleep_until(stormEnd + kAfterStorm);
        run.memory.after = residentMiB(agent.pid());
        run.memory.peak = std::max(peakWatch->stopWatching(), run.memory.after);
    }
    // The stop sends what the sinks still hold (the file sink flushes every 12 s only), so the
    // daemon's CPU is read until it has ended.
    agent.signal(SIGTERM);
    double cpuAtEnd = cpuBefore;
    const std::string statPath = "/proc/" + std::to_string(agent.pid()) + "/stat";
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        const std::string stat = TestSupport::readWholeFile(statPath);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) {
            break;
        }
        cpuAtEnd = std::max(cpuAtEnd, cpuSeconds(agent.pid()));
        if (stat[close + 2] == 'Z') {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    run.cpu = cpuAtEnd - cpuBefore;
    if (agent.waitExit(120s) != 0) {
        std::printf("capture_bench: the daemon did not stop cleanly\n");
        return run;
    }
    const auto bundles = TestSupport::decodeBundleDirectory(root.path("var/telemcache"));
    if (storm == Storm::Exec) {
        for (const auto& event : TestSupport::messagesOfKind<telem::ProcessEvent>(
                 bundles, Wire::RecordKind::kProcess)) {
            if ((event.event_flags() & 8) != 0 && event.target().executable().path() == truePath) {
                ++run.records;
            }
        }
    } else {
        const std::string prefix = kFileStormDir.string() + "/";
        for (const auto& batch : TestSupport::messagesOfKind<telem::FileModEvent>(
                 bundles, Wire::RecordKind::kFileMod)) {
            for (const auto& file : batch.batch()) {
                run.records += file.filepath().rfind(prefix, 0) == 0 ? 1 : 0;
            }
        }
    }
    run.ok = true;
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// The memory mode: per run, this build's daemon and then the baseline's through the same storm.
int runMemoryMode(const std::string& binary, const std::string& baseline, int count, int workers,
                  int runs, const TestSupport::TempInstallRoot& root,
                  const TestSupport::PrivateHost& host, bool bpftool, const std::string& truePath) {
    std::printf("storm: %d files under /root/ (%d file events) on %d workers, %d runs%s\n", count,
                count * 4, workers, runs, baseline.empty() ? "" : "; b: the baseline daemon");
    std::printf("resident size (MiB) at idle after %lld s, the highest, %lld s after the storm\n",
                static_cast<long long>(kSettleTime.count()),
                static_cast<long long>(kAfterStorm.count()));
    std::printf(" run    idle    peak   after  after-idle  storm   drops  records\n");
    std::vector<double> held[2], peaks[2];
    for (int run = 1; run <= runs; ++run) {
        for (const bool isBaseline : {false, true}) {
            if (isBaseline && baseline.empty()) {
                continue;
            }
            const AgentRun with = runWithAgent(isBaseline ? baseline : binary, Storm::Files, count,
                                               workers, root, host, bpftool, truePath, true);
            if (!with.ok) {
                return 1;
            }
            const MemorySizes& m = with.memory;
            const bool counted = with.before.read && with.after.read;
            std::printf(
                "%3d%s  %6.1f  %6.1f  %6.1f  %10.1f  %4.1f s  %6s  %zu of %d\n", run,
                isBaseline ? "b" : " ", m.idle, m.peak, m.after, m.after - m.idle, with.seconds,
                counted ? std::to_string(with.after.drops - with.before.drops).c_str() : "?",
                with.records, count * 4);
            held[isBaseline].push_back(m.after - m.idle);
            peaks[isBaseline].push_back(m.peak - m.idle);
        }
    }
    for (const bool isBaseline : {false, true}) {
        if (held[isBaseline].empty()) {
            continue;
        }
        std::printf(
            "%s: above idle at the peak min %.1f, median %.1f MiB; %lld s after the "
            "storm min %.1f, median %.1f MiB\n",
            isBaseline ? "baseline" : "this build", minimum(peaks[isBaseline]),
            median(peaks[isBaseline]), static_cast<long long>(kAfterStorm.count()),
            minimum(held[isBaseline]), median(held[isBaseline]));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    Storm storm = Storm::Exec;
    bool memoryMode = false;
    if (argc > 1) {
        const std::string mode = argv[1];
        if (mode == "exec" || mode == "files" || mode == "memory") {
            storm = mode == "exec" ? Storm::Exec : Storm::Files;
            memoryMode = mode == "memory";
            arg = 2;
        }
    }
    const int defaultCount = storm == Storm::Exec ? 5000 : (memoryMode ? 50000 : 20000);
    const int count = argc > arg ? std::atoi(argv[arg]) : defaultCount;
    const int workers = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 4;
    const int pairs = argc > arg + 2 ? std::atoi(argv[arg + 2]) : 3;
    if (count <= 0 || workers <= 0 || pairs <= 0) {
        std::fprintf(stderr, "usage: %s [exec|files|memory] [count] [workers] [pairs]\n", argv[0]);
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
    const std::string binary = std::getenv("OMBREL_BIN");
    const char* baselineEnv = std::getenv("OMBREL_BASELINE_BIN");
    const std::string baseline = baselineEnv != nullptr ? baselineEnv : "";
    TestSupport::TempInstallRoot root(R"({"logging.levels": "4:I"})");
    TestSupport::PrivateHost host;
    if (!root.ok() || !host.ok() || !TestSupport::privateMountNamespaceAvailable()) {
        std::printf("capture_bench: not run: no agent program or no private mount namespace\n");
        return 0;
    }
    root.writeFile("var/status/use-falco-ebpf", "");
    const bool bpftool = !outputOf({"bpftool", "version"}).empty();
    const std::string truePath = fs::canonical("/bin/true").string();
    // Four reported file events per file: the creating open, the rename, the chmod, the unlink.
    const int perFile = storm == Storm::Files ? 4 : 1;
    const double unit = storm == Storm::Exec ? 1000.0 : 10000.0;
    const char* unitText = storm == Storm::Exec ? "1,000 execs" : "10,000 file events";

    runStorm(storm, std::min(count, 500), workers);  // warm the page cache
    if (memoryMode) {
        return runMemoryMode(binary, baseline, count, workers, pairs, root, host, bpftool,
                             truePath);
    }
    std::printf("storm: %d %s on %d workers, %d pairs%s\n", count,
                storm == Storm::Exec ? "executions of /bin/true" : "files under /root/", workers,
                pairs, baseline.empty() ? "" : "; b: the baseline daemon");
    std::printf("pair  without agent  with agent  ratio  daemon CPU  events    drops  records\n");
    std::vector<double> ratios, cpuPerUnit, baselineCpuPerUnit;
    const auto show = [&](const std::string& label, const StormResult& without,
                          const AgentRun& with) {
        const double ratio = with.seconds / without.seconds;
        const bool counted = with.before.read && with.after.read;
        std::printf("%4s  %11.2f s  %8.2f s  %5.2f  %8.2f s  %8s  %6s  %zu of %d%s\n",
                    label.c_str(), without.seconds, with.seconds, ratio, with.cpu,
                    counted ? std::to_string(with.after.events - with.before.events).c_str() : "?",
                    counted ? std::to_string(with.after.drops - with.before.drops).c_str() : "?",
                    with.records, count * perFile,
                    without.failures != 0 ? " (some runs failed)" : "");
        return ratio;
    };
    for (int pair = 1; pair <= pairs; ++pair) {
        for (const bool isBaseline : {false, true}) {
            if (isBaseline && baseline.empty()) {
                continue;
            }
            const StormResult without = runStorm(storm, count, workers);
            const AgentRun with = runWithAgent(isBaseline ? baseline : binary, storm, count,
                                               workers, root, host, bpftool, truePath, false);
            if (!with.ok) {
                return 1;
            }
            const double ratio =
                show(std::to_string(pair) + (isBaseline ? "b" : ""), without, with);
            const double perUnit = with.cpu * unit / (count * perFile);
            if (isBaseline) {
                baselineCpuPerUnit.push_back(perUnit);
            } else {
                ratios.push_back(ratio);
                cpuPerUnit.push_back(perUnit);
            }
        }
    }
    std::printf("ratio with / without the agent: min %.2f, median %.2f\n", minimum(ratios),
                median(ratios));
    std::printf("daemon CPU per %s: min %.3f s, median %.3f s\n", unitText, minimum(cpuPerUnit),
                median(cpuPerUnit));
    if (!baselineCpuPerUnit.empty()) {
        std::printf("baseline daemon CPU per %s: min %.3f s, median %.3f s\n", unitText,
                    minimum(baselineCpuPerUnit), median(baselineCpuPerUnit));
    }
    if (!bpftool) {
        std::printf("events and drops not shown: bpftool is not installed\n");
    }
    return 0;
}
