#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/hashing/file_chunk_processors.h"
#include "shared/clock.h"
#include "shared/non_copyable.h"

struct HashCacheKey {
    uint64_t inode = 0;
    uint64_t device = 0;

    bool operator==(const HashCacheKey& other) const {
        return inode == other.inode && device == other.device;
    }
};

struct HashCacheKeyHash {
    std::size_t operator()(const HashCacheKey& key) const {
        return static_cast<std::size_t>(key.inode ^ key.device);
    }
};

struct HashCacheEntry {
    uint64_t inode = 0;
    uint64_t device = 0;
    // Status-change and modification times of the file when the entry was built, to the
    // nanosecond, so that a rewrite within the same second is still noticed.
    int64_t changeTime = 0;
    int64_t changeTimeNsec = 0;
    int64_t modifyTime = 0;
    int64_t modifyTimeNsec = 0;
    int64_t computedAt = 0;  // monotonic seconds
    std::string path;        // the path through which the file was hashed
    FileHashType type = FileHashType::SHA256;
    std::string hexDigest;
    int64_t size = 0;
    std::vector<uint8_t> head;  // the first 4 bytes, zero past the end of a shorter file
    uint64_t sampleLength = 0;  // 3584..4095, 0 without sampling
    uint32_t sampleChecksum = 0;
    int64_t lastChecked = 0;  // monotonic seconds of the last full check
    double entropy = 0.0;
};

struct HashCacheStatistics {
    uint64_t entries = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t computations = 0;
    uint64_t invalidations = 0;
};

// Digest and byte entropy of executables, keyed by inode and device. An entry is reused while the
// file's size, change and modification times and first bytes are unchanged and the same digest
// type is asked for; a minute after its last check it is also compared by an Adler-32 over a small
// sample of the file (for ELF files from the code around the entry point) and rebuilt when that
// differs.
//
// Threads: called from any thread; one lookup's file reads run outside the table lock.
class HashCache : private NonCopyable {
public:
    // The process-wide cache on the system clock, made on first use.
    static HashCache& instance();

    // Entry ages are read from the clock's monotonic time, which must outlive the cache. The
    // agent always samples; without sampling an entry is trusted for two hours after its build.
    explicit HashCache(const Agent::Clock& clock, bool samplingEnabled = true);

    // The entry of the regular file at `path`, built when needed. On a fresh computation the
    // entropy is also stored through entropyOut (when not null), even when the entry then cannot
    // be completed; a reused entry leaves entropyOut alone.
    std::optional<HashCacheEntry> lookup(const std::string& path, FileHashType type,
                                         double* entropyOut);

    HashCacheStatistics getStatistics() const;

private:
    const Agent::Clock& clock_;
    const bool samplingEnabled_;
    // Guards table_ and statistics_.
    mutable std::mutex tableMutex_;
    std::unordered_map<HashCacheKey, HashCacheEntry, HashCacheKeyHash> table_;
    HashCacheStatistics statistics_;
};

namespace FSUtils {

// The digest of the file through `cache`; `entropy` receives the file's byte entropy with it (and
// also when the lookup failed only after computing it).
std::optional<std::string> hashFileCached(HashCache& cache, const std::string& path,
                                          FileHashType type, double& entropy);

// The same through the process-wide hash cache.
std::optional<std::string> hashFileCached(const std::string& path, FileHashType type,
                                          double& entropy);
std::optional<std::string> hashFileCached(const std::string& path, FileHashType type);

}  // namespace FSUtils
