#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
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
    // 3584..4095; 0 when the entry was built without a sample (sampling off, or the sample could
    // not be taken), which makes the entry trusted for two hours after its build at most.
    uint64_t sampleLength = 0;
    uint32_t sampleChecksum = 0;
    int64_t lastChecked = 0;  // monotonic seconds of the last sample check
    double entropy = 0.0;
};

struct HashCacheStatistics {
    uint64_t entries = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t computations = 0;
    uint64_t invalidations = 0;
};

// Digest and byte entropy of executables, keyed by inode and device.
//
// Within a minute after a path was last checked, its entry is served without touching the file.
// After that the file is examined: its inode, size, change and modification times (to the
// nanosecond) and first bytes must match the entry, and once a minute an Adler-32 over a small
// sample of the file (for ELF files from the code around the entry point) must match too;
// otherwise the file is hashed again. A change made within the minute is therefore noticed only
// when the minute has passed.
//
// Threads: called from any thread; the whole-file read runs outside the table lock.
class HashCache : private NonCopyable {
public:
    // What find() could answer without reading the whole file.
    enum class Found { Digest, NeedsHash, NotHashable };

    // The process-wide cache on the system clock, made on first use.
    static HashCache& instance();

    // Entry ages are read from the clock's monotonic time, which must outlive the cache. The
    // agent always samples; without sampling an entry is trusted for two hours after its build.
    explicit HashCache(const Agent::Clock& clock, bool samplingEnabled = true);

    // Answers from a valid entry, examining the file only when its path's minute has passed; never
    // reads the whole file. Digest: digest and entropy filled. NeedsHash: the file must be hashed
    // (build), `sizeOut` holds its size. NotHashable: missing, not a regular file or unreadable.
    [[nodiscard]] Found find(const std::string& path, FileHashType type, std::string& hexOut,
                             double& entropyOut, int64_t& sizeOut);

    // Hashes the regular file at `path` now and stores its entry, whatever is cached. On a
    // computed digest the entropy is also stored through entropyOut (when not null). Nothing when
    // the file cannot be read or hashed, or when `giveUp` answered true between two chunks.
    std::optional<HashCacheEntry> build(const std::string& path, FileHashType type,
                                        double* entropyOut, const FSUtils::GiveUp& giveUp = {});

    // find(), then build() when the file must be hashed. A reused entry leaves entropyOut alone.
    std::optional<HashCacheEntry> lookup(const std::string& path, FileHashType type,
                                         double* entropyOut);

    HashCacheStatistics getStatistics() const;

private:
    // When a path was last found to name the file of an entry.
    struct PathCheck {
        HashCacheKey key;
        int64_t checkedAt = 0;  // monotonic seconds
    };

    // The entry that a recent check of `path` found, or null; tableMutex_ held.
    const HashCacheEntry* recentlyChecked(const std::string& path, FileHashType type,
                                          int64_t nowSeconds) const;

    const Agent::Clock& clock_;
    const bool samplingEnabled_;
    // Guards table_, paths_ and statistics_.
    mutable std::mutex tableMutex_;
    std::unordered_map<HashCacheKey, HashCacheEntry, HashCacheKeyHash> table_;
    std::unordered_map<std::string, PathCheck> paths_;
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
