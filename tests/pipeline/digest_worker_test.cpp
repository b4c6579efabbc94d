// The digest worker's queue is bounded, and closed once the worker stops: a request it cannot
// keep is refused, so the caller sends its record on without waiting for a digest.

#include "pipeline/hashing/digest_worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "pipeline/hashing/hash_cache.h"
#include "pipeline/hashing/regular_file.h"
#include "shared/clock.h"
#include "tests/support/temp_dir.h"

namespace {

ExecutedFileToHash fileToHash(const std::string& path) {
    ExecutedFileToHash file;
    file.file = std::make_unique<RegularFile>(path);
    file.key = HashCacheKey{static_cast<uint64_t>(file.file->status().st_ino),
                            static_cast<uint64_t>(file.file->status().st_dev)};
    file.size = file.file->status().st_size;
    file.path = path;
    return file;
}

TEST(DigestWorkerQueue, RequestsBeyondTheBoundOrAfterTheStopAreRefused) {
    TestSupport::TempDir dir;
    std::string paths[4];
    for (int i = 0; i < 4; ++i) {
        paths[i] = (dir / ("file" + std::to_string(i))).string();
        std::ofstream(paths[i]) << "content " << i;
    }
    HashCache hashes(Agent::Clock::system());
    DigestWorker worker(hashes, FileHashType::SHA256, 2, [](DigestWorker::Done&&) {});
    // Not started: nothing leaves the queue.
    EXPECT_TRUE(worker.request(fileToHash(paths[0])));
    EXPECT_TRUE(worker.request(fileToHash(paths[1])));
    EXPECT_TRUE(worker.request(fileToHash(paths[0]))) << "one digest serves both requests";
    EXPECT_FALSE(worker.request(fileToHash(paths[2]))) << "the queue holds two";

    worker.stop();
    EXPECT_FALSE(worker.request(fileToHash(paths[3]))) << "a stopped worker takes no request";
}

}  // namespace
