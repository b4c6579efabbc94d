// Throughput of the bundler as the daemon runs it: records are posted to a started bundler, which
// owns them from then on; its worker encodes, frames, compresses and writes them into bundle
// files and frees them, and the time runs until stop() has written the last bundle. Against that,
// raw LZ4 frame compression of the same framed bytes in bundle-sized frames, the floor.
//
//   mix      3 process records : 7 file records (file records in batches of 32, as the file sink
//            posts them); records and bundle items are counted apart
//   process  process records alone
//   posters  process records posted from 1, 2, 4 and 8 threads at once
//
// The mix and process sections run the bundler on records made beforehand and on records made in
// bursts just before they are posted, and time apart the two parts of its work that depend on
// the records alone (encoding them and freeing them), so that the floor, those parts and the
// bundler can be read side by side.
//
// Every figure is the minimum and the median of several runs. The single-poster sections run with
// the whole process on one CPU, so that their figures are those of one core.

#include <lz4frame.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/bundler/telemetry_bundler_impl.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "schemas/frame_prefix.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;
constexpr std::size_t kMixRecords = 300000;
constexpr std::size_t kProcessRecords = 300000;
constexpr std::size_t kFileBatch = 32;
constexpr std::size_t kItemsPerBundle = 5000;

using Records = std::vector<std::shared_ptr<abschema::TelemData>>;

struct Figures {
    double min = 0;
    double median = 0;
};

Figures figuresOf(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2]};
}

Figures measure(const std::function<double()>& run) {
    std::vector<double> seconds;
    for (int i = 0; i < kRuns; ++i) {
        seconds.push_back(run());
    }
    return figuresOf(std::move(seconds));
}

std::shared_ptr<abschema::TelemData> processRecord(std::size_t i) {
    auto record = std::make_shared<abschema::ProcessEventData>();
    record->eventTime = 1700000000000000000ull + i * 1000;
    record->eventFlags = abschema::ProcessEventData::kExec;
    record->target.pid = static_cast<int64_t>(10000 + i % 30000);
    record->target.processKey = (uint64_t{10000 + i} << 32) | (i * 2654435761u);
    record->target.parentPid = 1234;
    record->target.parentKey = uint64_t{1234} << 32;
    record->target.exePath = "/usr/bin/python3.11";
    record->target.exeSha256 = std::string(64, 'a');
    record->target.createTime = record->eventTime;
    record->target.uid = 1000;
    record->target.gid = 1000;
    record->parent.pid = 1234;
    record->parent.exePath = "/usr/bin/bash";
    record->args = {"python3", "-m", "pytest", "tests/unit/test_" + std::to_string(i % 97) + ".py",
                    "-q"};
    record->env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    record->cwd = "/home/builder/src/project";
    record->fds.resize(3);
    record->fds[0].typeChar = 'T';
    record->fds[1].typeChar = 'p';
    record->fds[2].typeChar = 'f';
    record->fds[2].fd = 2;
    record->fds[2].path = "/home/builder/build.log";
    record->processChain = i * 7919;
    return record;
}

std::shared_ptr<abschema::FileEventData> fileRecord(std::size_t i) {
    auto record = std::make_shared<abschema::FileEventData>();
    record->eventTime = 1700000000000000000ull + i * 1000;
    record->operation =
        i % 3 == 0 ? abschema::FileEventData::kOpenForWrite : abschema::FileEventData::kOpenForRead;
    record->inode = 400000 + i;
    record->device = 2049;
    record->path = "/home/builder/src/project/module_" + std::to_string(i % 211) + "/file_" +
                   std::to_string(i % 1009) + ".cpp";
    record->pid = static_cast<int64_t>(10000 + i % 30000);
    record->processKey = (uint64_t{10000 + i} << 32) | 77;
    record->createTime = record->eventTime - 5000000;
    record->effectiveUid = 1000;
    record->loginUid = 1000;
    record->groupId = 1000;
    record->executable = "/usr/bin/g++-12";
    return record;
}

// Records `first` to `first + count - 1` of the mix: three process records to seven file
// records, the file records in batches.
Records mixRecords(std::size_t first, std::size_t count) {
    Records posts;
    std::shared_ptr<abschema::FileEventData> batch;
    for (std::size_t i = first; i < first + count; ++i) {
        if (i % 10 < 3) {
            posts.push_back(processRecord(i));
        } else {
            if (!batch || batch->batch.size() == kFileBatch) {
                batch = std::make_shared<abschema::FileEventData>();
                batch->eventTime = 1700000000000000000ull + i * 1000;
                posts.push_back(batch);
            }
            batch->batch.push_back(fileRecord(i));
        }
    }
    return posts;
}

Records processRecords(std::size_t first, std::size_t count) {
    Records posts;
    for (std::size_t i = first; i < first + count; ++i) {
        posts.push_back(processRecord(i));
    }
    return posts;
}

// Makes records `first` to `first + count - 1` of one section.
using RecordMaker = std::function<Records(std::size_t first, std::size_t count)>;

// A producer's burst: records are made this many at a time, just before they are posted. A
// multiple of ten records whose file records fill whole batches.
constexpr std::size_t kBurst = 320;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<TelemetryBundlerImpl> startedBundler(const fs::path& directory,
                                                     PermissionCheckTime& permissionCheck) {
    fs::remove_all(directory);
    TelemetryBundlerImpl::Options options;
    options.directory = directory.string();
    options.recoverUnfinished = false;
    auto bundler =
        std::make_unique<TelemetryBundlerImpl>(options, Agent::Clock::system(), permissionCheck);
    bundler->start();
    return bundler;
}

struct BundlerRun {
    double seconds = 0;
    uint64_t items = 0;
};

// Hands `posts` to a started bundler from `posters` threads and stops it; the bundler holds the
// only reference to every record from its post on. The clock runs from the first post until the
// stop has closed the last bundle.
BundlerRun runBundler(Records posts, const fs::path& directory, int posters,
                      Records* keptAlive = nullptr) {
    PermissionCheckTime permissionCheck;
    auto bundler = startedBundler(directory, permissionCheck);
    // Each poster posts a run of records made one after the other, as a producer thread would.
    std::vector<Records> shares(posters);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        shares[i * posters / posts.size()].push_back(std::move(posts[i]));
    }
    if (keptAlive != nullptr) {
        *keptAlive = shares[0];
    }
    const auto start = std::chrono::steady_clock::now();
    if (posters == 1) {
        for (auto& post : shares[0]) {
            bundler->postTelemetry(std::move(post));
        }
    } else {
        std::vector<std::thread> threads;
        for (Records& share : shares) {
            threads.emplace_back([&bundler, &share] {
                for (auto& post : share) {
                    bundler->postTelemetry(std::move(post));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    bundler->stop();
    return {secondsSince(start), bundler->getStatistics().items};
}

// As a producer posts them: records made in bursts just before they are posted, so that the
// bundler finds them as recently made as in the daemon. The time that making them took the
// posting thread is taken off (the process runs on one CPU, so the rest is the bundler's).
double runBundlerAsMade(const RecordMaker& make, std::size_t count, const fs::path& directory) {
    PermissionCheckTime permissionCheck;
    auto bundler = startedBundler(directory, permissionCheck);
    double making = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < count; first += kBurst) {
        const double before = threadCpuSeconds();
        Records burst = make(first, std::min(kBurst, count - first));
        making += threadCpuSeconds() - before;
        for (auto& post : burst) {
            bundler->postTelemetry(std::move(post));
        }
    }
    bundler->stop();
    return secondsSince(start) - making;
}

// The two parts of the bundler's work on a record that no bundler can leave out, each timed alone
// on records made just before: encoding and framing it, and freeing it.
struct RecordCosts {
    double encoding = 0;
    double freeing = 0;
};

RecordCosts recordCosts(const RecordMaker& make, std::size_t count) {
    RecordCosts costs;
    std::string item;
    for (std::size_t first = 0; first < count; first += kBurst) {
        Records burst = make(first, std::min(kBurst, count - first));
        auto start = std::chrono::steady_clock::now();
        for (const auto& post : burst) {
            item.assign(FramePrefix::kSize, '\0');
            if (TelemetryEncoder::encodeRecord(post, item)) {
                const auto prefix =
                    FramePrefix::make(static_cast<uint32_t>(item.size() - FramePrefix::kSize),
                                      static_cast<uint16_t>(post->getType()));
                std::copy(prefix.begin(), prefix.end(), item.begin());
            }
        }
        costs.encoding += secondsSince(start);
        start = std::chrono::steady_clock::now();
        burst.clear();
        costs.freeing += secondsSince(start);
    }
    return costs;
}

// The items the bundler writes, framed, in frames of as many items as a bundle holds at most.
std::vector<std::string> framedBundles(const Records& posts, uint64_t& framedBytes) {
    std::vector<std::string> bundles(1);
    std::size_t inBundle = 0;
    std::string item;
    framedBytes = 0;
    for (const auto& post : posts) {
        item.assign(FramePrefix::kSize, '\0');
        if (!TelemetryEncoder::encodeRecord(post, item)) {
            continue;
        }
        const auto prefix =
            FramePrefix::make(static_cast<uint32_t>(item.size() - FramePrefix::kSize),
                              static_cast<uint16_t>(post->getType()));
        std::copy(prefix.begin(), prefix.end(), item.begin());
        if (inBundle == kItemsPerBundle) {
            bundles.emplace_back();
            inBundle = 0;
        }
        bundles.back() += item;
        ++inBundle;
        framedBytes += item.size();
    }
    return bundles;
}

double rawLz4(const std::vector<std::string>& bundles) {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max256KB;
    preferences.frameInfo.blockMode = LZ4F_blockIndependent;
    std::size_t largest = 0;
    for (const std::string& bundle : bundles) {
        largest = std::max(largest, bundle.size());
    }
    std::vector<char> out(LZ4F_compressFrameBound(largest, &preferences));
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& bundle : bundles) {
        const std::size_t size =
            LZ4F_compressFrame(out.data(), out.size(), bundle.data(), bundle.size(), &preferences);
        if (LZ4F_isError(size)) {
            std::fprintf(stderr, "raw compression failed\n");
            std::exit(1);
        }
    }
    return secondsSince(start);
}

bool pinToOneCpu() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) {
        return false;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    return false;
}

void restoreCpus(const cpu_set_t& cpus) { sched_setaffinity(0, sizeof cpus, &cpus); }

// One section against the raw LZ4 floor: records, items and the time ratio.
void bundlerAgainstRaw(const char* name, const RecordMaker& make, std::size_t recordCount,
                       const fs::path& directory) {
    uint64_t framedBytes = 0;
    const std::vector<std::string> bundles = framedBundles(make(0, recordCount), framedBytes);
    uint64_t items = 0;
    const Figures bundler = measure([&] {
        const BundlerRun run = runBundler(make(0, recordCount), directory, 1);
        items = run.items;
        return run.seconds;
    });
    const Figures asMade = measure([&] { return runBundlerAsMade(make, recordCount, directory); });
    // The same with the records kept alive by the bench, so that the bundler only lets go of
    // them; and the destruction of such records alone.
    const Figures bundlerKeeping = measure([&] {
        Records kept;
        return runBundler(make(0, recordCount), directory, 1, &kept).seconds;
    });
    const Figures destruction = measure([&] {
        Records posts = make(0, recordCount);
        const auto start = std::chrono::steady_clock::now();
        posts.clear();
        return secondsSince(start);
    });
    std::vector<RecordCosts> costs;
    const Figures encoding = measure([&] {
        costs.push_back(recordCosts(make, recordCount));
        return costs.back().encoding;
    });
    std::vector<double> freeingRuns;
    for (const RecordCosts& run : costs) {
        freeingRuns.push_back(run.freeing);
    }
    const Figures freeing = figuresOf(freeingRuns);
    const Figures raw = measure([&] { return rawLz4(bundles); });

    const double mib = static_cast<double>(framedBytes) / (1 << 20);
    const auto line = [&raw](const char* what, const Figures& figures) {
        std::printf(
            "  %-44s min %7.3f s  median %7.3f s  / raw LZ4: %.2f (min/min), %.2f "
            "(median/median)\n",
            what, figures.min, figures.median, figures.min / raw.min, figures.median / raw.median);
    };
    std::printf("%s: %zu records in %llu items, %.1f MiB framed\n", name, recordCount,
                static_cast<unsigned long long>(items), mib);
    std::printf("  raw LZ4F  min %7.3f s  median %7.3f s  %7.1f MiB/s\n", raw.min, raw.median,
                mib / raw.min);
    line("bundler, records made beforehand", bundler);
    std::printf("  %-44s %.0f records/s, %.0f items/s (min)\n", "", recordCount / bundler.min,
                items / bundler.min);
    line("  the same, records freed by the bench", bundlerKeeping);
    line("destroying records made beforehand, alone", destruction);
    line("bundler, records made as posted", asMade);
    line("encoding records made just before, alone", encoding);
    line("freeing records made just before, alone", freeing);
    std::printf("  %-44s %.2f (min), %.2f (median)\n", "encoding + freeing + raw LZ4, / raw LZ4:",
                (encoding.min + freeing.min + raw.min) / raw.min,
                (encoding.median + freeing.median + raw.median) / raw.median);
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("bundler-bench-" + std::to_string(getpid()));
    const fs::path directory = base / "telemcache";
    fs::create_directories(base);

    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    const bool pinned = pinToOneCpu();
    std::printf("single-poster sections on %s\n", pinned ? "one CPU" : "all CPUs (pinning failed)");
    bundlerAgainstRaw("mix", mixRecords, kMixRecords, directory);
    bundlerAgainstRaw("process", processRecords, kProcessRecords, directory);
    restoreCpus(cpus);

    std::printf("posters: process records from several threads, %u CPUs\n",
                std::thread::hardware_concurrency());
    double single = 0;
    for (int posters : {1, 2, 4, 8}) {
        const Figures figures = measure([&] {
            return runBundler(processRecords(0, kProcessRecords), directory, posters).seconds;
        });
        if (posters == 1) {
            single = figures.min;
        }
        std::printf("  %d poster%s  min %7.3f s  median %7.3f s  %10.0f records/s  (%.2f of one)\n",
                    posters, posters == 1 ? " " : "s", figures.min, figures.median,
                    kProcessRecords / figures.min, single / figures.min);
    }
    fs::remove_all(base);
    return 0;
}
