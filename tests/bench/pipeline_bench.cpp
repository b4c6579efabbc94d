// Throughput of the pipeline's file hashing, bundle compression and process sink against reference
// points:
//  - MD5, SHA-1 and SHA-256 of a 256 MiB file in one pass, against running md5sum, sha1sum and
//    sha256sum one after the other on the same file (target: at most 1.2 times their sum);
//  - LZ4Compressor against the raw LZ4 frame API on the same telemetry-like byte stream;
//  - process records through the real process sink (hash cache, tagger) whose executables'
//    digests are cached, on one CPU, against posting the same records to a sink that only keeps
//    them (target: above 250,000 records/s): records of running processes (the sink checks each
//    process's executable through its link), and records of processes already gone, beside the
//    same checks made alone; and the agent's resident growth after one executable was looked up
//    under 20,000 long paths.
// Every figure is the minimum and the median of several runs, with the files in the page cache.

#include <fcntl.h>
#include <lz4frame.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/compress/lz4_compressor.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/sinks/process_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/process_event_data.h"
#include "records/wire_kinds.h"
#include "schemas/frame_prefix.h"
#include "shared/clock.h"
#include "tests/support/fake_exec_history.h"
#include "tests/support/agent_process.h"
#include "tests/support/running_program.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr std::size_t kFileBytes = 256u << 20;

struct Xorshift {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

struct Figures {
    double min = -1;
    double median = -1;
};

Figures timeRuns(const std::function<bool()>& body) {
    std::vector<double> seconds;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) {
            return {};
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds.push_back(took.count());
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2]};
}

double bestSeconds(const std::function<bool()>& body) { return timeRuns(body).min; }

bool runTool(const char* tool, const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(tool), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot run %s\n", tool);
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool makeFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    Xorshift rng{0x9E3779B97F4A7C15ull};
    std::vector<uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
        for (uint64_t& word : block) {
            word = rng.next();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    return static_cast<bool>(out);
}

void benchHashing(const std::string& dir) {
    const std::string path = dir + "/hash-input.bin";
    if (!makeFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::string hexes[3];
    const double ours = bestSeconds([&] {
        auto md5 = std::make_shared<HashingFileChunkProcessorImpl>(FileHashType::MD5);
        auto sha1 = std::make_shared<HashingFileChunkProcessorImpl>(FileHashType::SHA1);
        auto sha256 = std::make_shared<HashingFileChunkProcessorImpl>(FileHashType::SHA256);
        if (!FSUtils::processFileChunks(path, {md5, sha1, sha256}, FSUtils::kHashChunkSize, 0)
                 .ok()) {
            return false;
        }
        hexes[0] = md5->getHexDigest();
        hexes[1] = sha1->getHexDigest();
        hexes[2] = sha256->getHexDigest();
        return true;
    });
    double tools = 0;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) {
        const double took = bestSeconds([&] { return runTool(tool, path); });
        if (took < 0) {
            return;
        }
        std::printf("  %-10s %7.3f s  %8.1f MiB/s\n", tool, took, 256 / took);
        tools += took;
    }
    std::printf("  one pass   %7.3f s  %8.1f MiB/s (md5 %s...)\n", ours, 256 / ours,
                hexes[0].substr(0, 8).c_str());
    std::printf("hashing ratio (one pass / sum of the tools): %.3f (target <= 1.2)\n",
                ours / tools);
    std::filesystem::remove(path);
}

// Items shaped like encoded telemetry: a frame prefix, then field tags, small integers, paths,
// command lines and hexadecimal digests, which repeat across items the way real events do.
std::vector<std::string> makeItems(std::size_t totalBytes) {
    const char* paths[] = {"/usr/bin/bash",     "/usr/lib/x86_64-linux-gnu/libc.so.6",
                           "/etc/ld.so.cache",  "/home/build/work/src/module/file_",
                           "/tmp/tmp.",         "/usr/sbin/sshd",
                           "/proc/self/status", "/var/log/syslog"};
    const char* args[] = {
        "-c",      "--verbose", "make",       "-j8",
        "install", "/dev/null", "HOME=/root", "PATH=/usr/local/bin:/usr/bin:/bin"};
    Xorshift rng{12345};
    std::vector<std::string> digests(64);
    for (std::string& digest : digests) {
        for (int h = 0; h < 64; ++h)
            digest += "0123456789abcdef"[rng.next() % 16];
    }
    std::vector<std::string> items;
    std::size_t total = 0;
    while (total < totalBytes) {
        std::string body;
        const int fields = 6 + static_cast<int>(rng.next() % 10);
        for (int f = 0; f < fields; ++f) {
            body += static_cast<char>(0x08 + f * 8);
            switch (rng.next() % 4) {
                case 0:
                    for (int v = 0; v < 5; ++v)
                        body += static_cast<char>(rng.next() & 0x7F);
                    break;
                case 1:
                    body += paths[rng.next() % 8];
                    body += std::to_string(rng.next() % 1000);
                    break;
                case 2:
                    for (int a = 0; a < 4; ++a) {
                        body += args[rng.next() % 8];
                        body += ' ';
                    }
                    break;
                default: body += digests[rng.next() % digests.size()];
            }
        }
        std::string item(FramePrefix::kSize, '\0');
        FramePrefix prefix;
        prefix.length = static_cast<uint32_t>(body.size());
        prefix.type = Wire::RecordKind::kProcess;
        prefix.writeTo(reinterpret_cast<uint8_t*>(item.data()));
        item += body;
        total += item.size();
        items.push_back(std::move(item));
    }
    return items;
}

struct Counter : Compressor::Listener {
    std::size_t bytes = 0;
    void onCompressedData(const char* /*data*/, std::size_t length) override { bytes += length; }
};

void benchCompression() {
    constexpr std::size_t kStreamBytes = 256u << 20;
    constexpr std::size_t kItemsPerFrame = 5000;
    const std::vector<std::string> items = makeItems(kStreamBytes);
    std::size_t input = 0;
    std::size_t largest = 0;
    for (const auto& item : items) {
        input += item.size();
        largest = std::max(largest, item.size());
    }

    Counter counter;
    auto compressor = LZ4Compressor::create(&counter, 1);
    std::string error;
    if (compressor->begin(error) != 0) {
        std::fprintf(stderr, "compressor: %s\n", error.c_str());
        return;
    }
    std::size_t ourOutput = 0;
    const double ours = bestSeconds([&] {
        counter.bytes = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (compressor->write(items[i].data(), items[i].size()) != 0) {
                return false;
            }
            if ((i + 1) % kItemsPerFrame == 0 && compressor->end() != 0) {
                return false;
            }
        }
        ourOutput = counter.bytes;
        return compressor->end() == 0;
    });

    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max256KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    LZ4F_cctx* context = nullptr;
    LZ4F_createCompressionContext(&context, LZ4F_VERSION);
    std::vector<char> out(LZ4F_compressBound(largest, &prefs));
    std::size_t rawOutput = 0;
    const double raw = bestSeconds([&] {
        std::size_t produced = 0;
        auto add = [&](std::size_t n) {
            if (LZ4F_isError(n))
                return false;
            produced += n;
            return true;
        };
        bool open = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!open) {
                if (!add(LZ4F_compressBegin(context, out.data(), out.size(), &prefs)))
                    return false;
                open = true;
            }
            if (!add(LZ4F_compressUpdate(context, out.data(), out.size(), items[i].data(),
                                         items[i].size(), nullptr))) {
                return false;
            }
            if ((i + 1) % kItemsPerFrame == 0) {
                if (!add(LZ4F_compressEnd(context, out.data(), out.size(), nullptr)))
                    return false;
                open = false;
            }
        }
        if (open && !add(LZ4F_compressEnd(context, out.data(), out.size(), nullptr)))
            return false;
        rawOutput = produced;
        return true;
    });
    LZ4F_freeCompressionContext(context);
    if (ours < 0 || raw < 0) {
        std::fprintf(stderr, "compression failed\n");
        return;
    }
    const double mib = static_cast<double>(input) / (1 << 20);
    std::printf("  %zu items, %.1f MiB, compressed to %.1f%%\n", items.size(), mib,
                100.0 * static_cast<double>(ourOutput) / static_cast<double>(input));
    std::printf("  LZ4Compressor %7.3f s  %8.1f MiB/s\n", ours, mib / ours);
    std::printf("  raw LZ4F      %7.3f s  %8.1f MiB/s (%zu bytes out)\n", raw, mib / raw,
                rawOutput);
    std::printf("compression ratio (LZ4Compressor / raw LZ4F): %.3f\n", ours / raw);
}

// Keeps every record it gets, so that the records are not freed while the clock runs.
class KeepingSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
        if (records_.size() >= expected_) {
            done_.notify_all();
        }
    }
    void expect(std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        records_.reserve(count);
        expected_ = count;
    }
    bool waitForAll(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, timeout, [this] { return records_.size() >= expected_; });
    }

private:
    std::mutex mutex_;  // guards records_ and expected_
    std::condition_variable done_;
    std::vector<std::shared_ptr<abschema::TelemData>> records_;
    std::size_t expected_ = 0;
};

// A running process and its executable as the capture describes it in an exec record.
struct RunFile {
    std::string path;
    int64_t pid = 0;
    uint64_t inode = 0;
};

std::vector<std::shared_ptr<abschema::TelemData>> processRecords(
    const std::vector<RunFile>& executables, std::size_t count) {
    std::vector<std::shared_ptr<abschema::TelemData>> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto record = std::make_shared<abschema::ProcessEventData>();
        record->eventTime = 1700000000000000000ull + i;
        record->eventFlags = abschema::ProcessEventData::kExec;
        const RunFile& run = executables[i % executables.size()];
        record->target.pid = run.pid;
        record->target.processKey = uint64_t{1000 + i} << 32;
        record->target.exePath = run.path;
        record->target.exeInode = run.inode;
        record->args = {"prog", "--flag", "value"};
        record->env = {"PATH=/usr/bin:/bin", "https_proxy=http://user:secret@proxy:3128"};
        record->cwd = "/home/builder";
        records.push_back(std::move(record));
    }
    return records;
}

int64_t residentKiB() {
    return static_cast<int64_t>(TestSupport::residentBytes(::getpid()) / 1024);
}

void benchProcessSink(const std::string& dir) {
    constexpr std::size_t kRecords = 200000;
    // Twenty programs, each kept running, and as many processes that have ended.
    std::vector<RunFile> running;
    std::vector<RunFile> ended;
    std::vector<std::unique_ptr<TestSupport::RunningProgram>> programs;
    for (int i = 0; i < 20; ++i) {
        const std::string path = TestSupport::writeSleepProgram(
            dir + "/program" + std::to_string(i), "program " + std::to_string(i));
        programs.push_back(
            std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{path, "600"}));
        running.push_back({path, programs.back()->pid(), programs.back()->executableInode()});
        TestSupport::RunningProgram gone({path, "0"});
        ended.push_back({path, gone.pid(), running.back().inode});
    }
    HashCache hashes(Agent::Clock::system());
    EventTaggerImpl tagger(true);
    KeepingSink downstream;
    TestSupport::FakeExecHistory history;
    ProcessSinkImpl sink(downstream, tagger, hashes, history, Agent::Clock::system());
    if (!sink.start()) {
        std::fprintf(stderr, "process sink did not start\n");
        return;
    }
    // Every executable is hashed once before the clock runs.
    downstream.expect(running.size());
    for (auto& record : processRecords(running, running.size())) {
        sink.postTelemetry(std::move(record));
    }
    downstream.waitForAll(std::chrono::seconds(60));

    // Each run times the posting and the sink's work, not the making of the records.
    const auto timedRuns = [&](TelemetrySink& target, KeepingSink& receiver,
                               const std::vector<RunFile>& executables) {
        std::vector<double> seconds;
        for (int run = 0; run < kRuns; ++run) {
            auto records = processRecords(executables, kRecords);
            receiver.expect(kRecords);
            const auto start = std::chrono::steady_clock::now();
            for (auto& record : records) {
                target.postTelemetry(std::move(record));
            }
            if (!receiver.waitForAll(std::chrono::seconds(120))) {
                return Figures{};
            }
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(seconds.begin(), seconds.end());
        return Figures{seconds.front(), seconds[seconds.size() / 2]};
    };
    const Figures through = timedRuns(sink, downstream, running);
    const Figures gone = timedRuns(sink, downstream, ended);
    KeepingSink direct;
    const Figures posting = timedRuns(direct, direct, running);
    (void)sink.stop();
    // The check of each record's process, alone: the status of its link to its executable.
    std::vector<double> checkSeconds;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        struct stat st {};
        for (std::size_t i = 0; i < kRecords; ++i) {
            const std::string link =
                "/proc/" + std::to_string(running[i % running.size()].pid) + "/exe";
            (void)::stat(link.c_str(), &st);
        }
        checkSeconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(checkSeconds.begin(), checkSeconds.end());
    const HashCacheStatistics statistics = hashes.getStatistics();
    std::printf("  %zu records of %zu cached executables\n", kRecords, running.size());
    std::printf(
        "  process sink, running processes    min %7.3f s  median %7.3f s  %9.0f records/s "
        "(target above 250000)\n",
        through.min, through.median, kRecords / through.min);
    std::printf(
        "  process sink, processes gone       min %7.3f s  median %7.3f s  %9.0f records/s\n",
        gone.min, gone.median, kRecords / gone.min);
    std::printf("  one link status per record, alone  min %7.3f s  median %7.3f s\n",
                checkSeconds.front(), checkSeconds[checkSeconds.size() / 2]);
    std::printf("  keeping sink  min %7.3f s  median %7.3f s  %9.0f records/s\n", posting.min,
                posting.median, kRecords / posting.min);
    std::printf("  hash cache: %llu hits, %llu computations\n",
                static_cast<unsigned long long>(statistics.hits),
                static_cast<unsigned long long>(statistics.computations));

    // One executable under 20,000 long paths, each looked up once.
    const std::string links = dir + "/links";
    std::filesystem::create_directory(links);
    const int64_t before = residentKiB();
    for (int i = 0; i < 20000; ++i) {
        const std::string link = links + "/" + std::string(200, 'l') + std::to_string(i);
        std::filesystem::create_hard_link(running.front().path, link);
        (void)hashes.lookup(link, FileHashType::SHA256, nullptr);
    }
    std::printf("  20,000 paths of one executable: resident %+lld KiB, %llu entries\n",
                static_cast<long long>(residentKiB() - before),
                static_cast<unsigned long long>(hashes.getStatistics().entries));
    std::filesystem::remove_all(links);
}

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("hashing a 256 MiB file:\n");
    benchHashing(dir);
    std::printf("LZ4 frame compression:\n");
    benchCompression();
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    std::printf("process sink, %s:\n", pinned ? "one CPU" : "all CPUs (pinning failed)");
    benchProcessSink(dir);
    sched_setaffinity(0, sizeof cpus, &cpus);
    std::filesystem::remove_all(dir);
    return 0;
}
