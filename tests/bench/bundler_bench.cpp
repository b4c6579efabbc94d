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
// Every figure is the minimum and the median of several runs. The single-poster sections run with
// the whole process on one CPU, so that their figures are those of one core.

#include <lz4frame.h>
#include <sched.h>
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

#include "pipeline/bundle/frame_prefix.h"
#include "pipeline/bundler/telemetry_bundler_impl.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"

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

Figures measure(const std::function<double()>& run) {
    std::vector<double> seconds;
    for (int i = 0; i < kRuns; ++i) {
        seconds.push_back(run());
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2]};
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

// Three process records to seven file records, the file records in batches.
Records mixRecords() {
    Records posts;
    std::shared_ptr<abschema::FileEventData> batch;
    for (std::size_t i = 0; i < kMixRecords; ++i) {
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

Records processRecords() {
    Records posts;
    for (std::size_t i = 0; i < kProcessRecords; ++i) {
        posts.push_back(processRecord(i));
    }
    return posts;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct BundlerRun {
    double seconds = 0;
    uint64_t items = 0;
    uint64_t fileBytes = 0;
};

// Hands `posts` to a started bundler from `posters` threads and stops it; the bundler holds the
// only reference to every record from its post on. The clock runs from the first post until the
// stop has closed the last bundle.
BundlerRun runBundler(Records posts, const fs::path& directory, int posters,
                      Records* keptAlive = nullptr) {
    fs::remove_all(directory);
    TelemetryBundlerImpl::Options options;
    PermissionCheckTime permissionCheck;
    options.directory = directory.string();
    options.installRoot = directory.parent_path().string();
    options.recoverUnfinished = false;
    BundlerRun result;
    auto bundler =
        std::make_unique<TelemetryBundlerImpl>(options, Agent::Clock::system(), permissionCheck);
    bundler->start();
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
    result.seconds = secondsSince(start);
    result.items = bundler->getStatistics().items;
    result.fileBytes = bundler->getStatistics().fileBytes;
    return result;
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
void bundlerAgainstRaw(const char* name, const std::function<Records()>& make,
                       std::size_t recordCount, const fs::path& directory) {
    uint64_t framedBytes = 0;
    const std::vector<std::string> bundles = framedBundles(make(), framedBytes);
    uint64_t items = 0;
    const Figures bundler = measure([&] {
        Records posts = make();
        const BundlerRun run = runBundler(std::move(posts), directory, 1);
        items = run.items;
        return run.seconds;
    });
    // The same with the records kept alive by the bench, so that the bundler only lets go of
    // them; and the destruction of such records alone.
    const Figures bundlerKeeping = measure([&] {
        Records kept;
        return runBundler(make(), directory, 1, &kept).seconds;
    });
    const Figures destruction = measure([&] {
        Records posts = make();
        const auto start = std::chrono::steady_clock::now();
        posts.clear();
        return secondsSince(start);
    });
    const Figures raw = measure([&] { return rawLz4(bundles); });
    const double mib = static_cast<double>(framedBytes) / (1 << 20);
    std::printf("%s: %zu records in %llu items, %.1f MiB framed\n", name, recordCount,
                static_cast<unsigned long long>(items), mib);
    std::printf("  bundler   min %7.3f s  median %7.3f s  %10.0f records/s  %9.0f items/s\n",
                bundler.min, bundler.median, recordCount / bundler.min, items / bundler.min);
    std::printf("  raw LZ4F  min %7.3f s  median %7.3f s  %7.1f MiB/s\n", raw.min, raw.median,
                mib / raw.min);
    std::printf("  bundler / raw LZ4: %.2f (min/min), %.2f (median/median)\n",
                bundler.min / raw.min, bundler.median / raw.median);
    std::printf(
        "  records freed by the bench instead: min %7.3f s  median %7.3f s, / raw LZ4: "
        "%.2f (min/min), %.2f (median/median)\n",
        bundlerKeeping.min, bundlerKeeping.median, bundlerKeeping.min / raw.min,
        bundlerKeeping.median / raw.median);
    std::printf("  destroying such records alone: min %7.3f s  median %7.3f s\n", destruction.min,
                destruction.median);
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
        const Figures figures =
            measure([&] { return runBundler(processRecords(), directory, posters).seconds; });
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
