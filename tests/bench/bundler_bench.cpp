// Records per second through the bundler on one thread: encoding, framing, LZ4 compression and
// bundle file writing for a mix of process and file records, against raw LZ4 frame compression
// of the same framed bytes. Target: the bundler at least 200,000 records/s.
// Every figure is the best of a few runs.

#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "pipeline/bundle/frame_prefix.h"
#include "pipeline/bundler/telemetry_bundler_impl.h"
#include "pipeline/encoder/telemetry_encoder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;
constexpr std::size_t kRecords = 300000;
constexpr std::size_t kFileBatch = 32;
constexpr std::size_t kBundleBytes = 1 << 20;

using Records = std::vector<std::shared_ptr<abschema::TelemData>>;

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
    record->operation = i % 3 == 0 ? abschema::FileEventData::kOpenForWrite
                                   : abschema::FileEventData::kOpenForRead;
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

// Three process records to seven file records; file records travel in batches as the file sink
// sends them. Returns the posts and counts the records they carry.
Records makeRecords(std::size_t& recordCount) {
    Records posts;
    std::shared_ptr<abschema::FileEventData> batch;
    recordCount = 0;
    for (std::size_t i = 0; i < kRecords; ++i) {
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
        ++recordCount;
    }
    return posts;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timeBundler(const Records& posts, const fs::path& directory, uint64_t& fileBytes) {
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        fs::remove_all(directory);
        TelemetryBundlerImpl::Options options;
        PermissionCheckTime permissionCheck;
        options.directory = directory.string();
        options.installRoot = directory.parent_path().string();
        const auto start = std::chrono::steady_clock::now();
        {
            TelemetryBundlerImpl bundler(options, Agent::Clock::system(), permissionCheck);
            for (const auto& post : posts) {
                bundler.postTelemetry(post);
            }
            bundler.drainPending();
            bundler.rotate();
            fileBytes = bundler.getStatistics().fileBytes;
        }
        best = std::min(best, secondsSince(start));
    }
    return best;
}

// The framed items the bundler writes, cut into bundle-sized pieces.
std::vector<std::string> framedBundles(const Records& posts) {
    std::vector<std::string> bundles(1);
    std::string item;
    for (const auto& post : posts) {
        item.assign(FramePrefix::kSize, '\0');
        if (!TelemetryEncoder::encodeRecord(post, item)) {
            continue;
        }
        const auto prefix = FramePrefix::make(static_cast<uint32_t>(item.size() - FramePrefix::kSize),
                                              static_cast<uint16_t>(post->getType()));
        std::copy(prefix.begin(), prefix.end(), item.begin());
        if (bundles.back().size() + item.size() > kBundleBytes * 3) {
            bundles.emplace_back();
        }
        bundles.back() += item;
    }
    return bundles;
}

double timeRawLz4(const std::vector<std::string>& bundles, std::size_t& outBytes) {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max256KB;
    preferences.frameInfo.blockMode = LZ4F_blockIndependent;
    std::size_t largest = 0;
    for (const std::string& bundle : bundles) {
        largest = std::max(largest, bundle.size());
    }
    std::vector<char> out(LZ4F_compressFrameBound(largest, &preferences));
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        outBytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& bundle : bundles) {
            const std::size_t size = LZ4F_compressFrame(out.data(), out.size(), bundle.data(),
                                                        bundle.size(), &preferences);
            if (LZ4F_isError(size)) {
                std::fprintf(stderr, "raw compression failed\n");
                std::exit(1);
            }
            outBytes += size;
        }
        best = std::min(best, secondsSince(start));
    }
    return best;
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("bundler-bench-" + std::to_string(getpid()));
    const fs::path directory = base / "telemcache";
    fs::create_directories(base);

    std::size_t recordCount = 0;
    const Records posts = makeRecords(recordCount);
    const std::vector<std::string> bundles = framedBundles(posts);
    std::size_t framedBytes = 0;
    for (const std::string& bundle : bundles) {
        framedBytes += bundle.size();
    }

    uint64_t fileBytes = 0;
    const double pipeline = timeBundler(posts, directory, fileBytes);
    std::size_t rawOut = 0;
    const double raw = timeRawLz4(bundles, rawOut);
    fs::remove_all(base);

    const double mib = static_cast<double>(framedBytes) / (1 << 20);
    std::printf("%zu records (3 process : 7 file), %.1f MiB framed\n", recordCount, mib);
    std::printf("  bundler   %7.3f s  %10.0f records/s  %7.1f MiB/s  (%.1f MiB of bundle files)\n",
                pipeline, recordCount / pipeline, mib / pipeline,
                static_cast<double>(fileBytes) / (1 << 20));
    std::printf("  raw LZ4F  %7.3f s  %10.0f records/s  %7.1f MiB/s  (%.1f MiB out)\n", raw,
                recordCount / raw, mib / raw, static_cast<double>(rawOut) / (1 << 20));
    std::printf("bundler time / raw LZ4 time: %.2f; bundler %s the 200000 records/s target\n",
                pipeline / raw, recordCount / pipeline >= 200000 ? "meets" : "misses");
    return 0;
}
