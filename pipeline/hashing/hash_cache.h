#pragma once

#include <sys/stat.h>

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
    int64_t lastChecked = 0;  // monotonic seconds of the last full check
    double entropy = 0.0;
    // The file had changed less than a second before it was hashed. File times move in clock ticks
    // of a few milliseconds, so a file written into the same inode after the digest but within
    // that tick could show the very status stored here: such an entry is never served, and the
    // file is hashed again until its last change lies a second in the past.
    bool changedWhileHashed = false;
};

// An executed file as the capture saw it when it was run: its inode and its change and
// modification times in ns since the epoch; an inode of 0 when not known.
struct ExecutedFile {
    uint64_t inode = 0;
    uint64_t changeTimeNs = 0;
    uint64_t modifyTimeNs = 0;
};

// The statuses of paths, each asked for once for a group of lookups. Every record of a group was
// captured before the group's first status query, so a status shared within the group tells the
// file at the path after each record's program ran, as one query per lookup would. Cleared before
// each group.
//
// Threads: one user at a time.
class FileStatusMemo {
public:
    // 0 with the status of the file at `path` (links followed), or the error number.
    int statusOf(const std::string& path, struct stat& status);
    void clear() { statuses_.clear(); }

private:
    struct Status {
        int error = 0;
        struct stat status {};
    };
    std::unordered_map<std::string, Status> statuses_;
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
// Every lookup asks for the status of the file at the path now: an entry answers only for the
// file of its inode and device whose size, change and modification times (to the nanosecond) are
// still those it was built from, so an executable replaced by rename, or deleted and written anew,
// is never answered with the digest of the file it replaced. Within a minute of an entry's last
// full check that status is all that is looked at; after it the first bytes are compared too and
// an Adler-32 over a small sample of the file (for ELF files from the code around the entry point)
// must still match; otherwise the file is hashed again. When the caller knows the inode and times
// of the file that was run from the path, and they are those of the entry the path last led to,
// the entry answers without the status query.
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

    // Answers from a valid entry of the file at `path` now, or of `executed` when that is the
    // file of the entry the path last led to; never reads the whole file. Digest: digest and
    // entropy filled. NeedsHash: the file must be hashed (build), `sizeOut` holds its size.
    // NotHashable: missing, not a regular file or unreadable. With `statuses`, the status of the
    // path comes from there.
    [[nodiscard]] Found find(const std::string& path, FileHashType type, std::string& hexOut,
                             double& entropyOut, int64_t& sizeOut,
                             const ExecutedFile& executed = {}, FileStatusMemo* statuses = nullptr);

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
    // find() for the caller's use of the entry: `onHit` gets the valid entry under tableMutex_.
    template <typename OnHit>
    Found check(const std::string& path, FileHashType type, const ExecutedFile& executed,
                FileStatusMemo* statuses, int64_t& sizeOut, OnHit&& onHit);

    const Agent::Clock& clock_;
    const bool samplingEnabled_;
    // Guards table_, pathKeys_ and statistics_.
    mutable std::mutex tableMutex_;
    std::unordered_map<HashCacheKey, HashCacheEntry, HashCacheKeyHash> table_;
    // The file each path led to when it was last looked up through a status query: the device of
    // an executed file, which the capture does not give.
    std::unordered_map<std::string, HashCacheKey> pathKeys_;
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
