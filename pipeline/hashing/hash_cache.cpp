#include "pipeline/hashing/hash_cache.h"
#include "shared/string_utils.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/logging/log.h"
#include "pipeline/hashing/elf_sample_reader.h"
#include "pipeline/hashing/regular_file.h"
#include "shared/clock.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0x96e5};

constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kHeadKept = 4;
constexpr int64_t kRecheckAfterSeconds = 60;
constexpr int64_t kUnsampledLifetimeSeconds = 7200;
// How far from its last change a file must have been when it was hashed for its status alone to
// identify it later (file times move in clock ticks of a few milliseconds).
constexpr int64_t kSettledChangeNs = Agent::kNsPerSecond;
using Agent::kNsPerSecond;

// Adler-32 over the sample of the file: for an ELF file the interpreter path and code around the
// entry point, otherwise its first `length` bytes.
Result sampleChecksum(const RegularFile& file, const uint8_t* head, uint64_t length,
                      uint32_t& checksum) {
    std::vector<uint8_t> sample;
    if (ElfProbe::isElf(head, kHeadBytes)) {
        const int32_t options = ELF_SAMPLE_INTERP | ELF_SAMPLE_SEGMENT_START | ELF_SAMPLE_ENTRY;
        Result r = ElfProbe::readSample(file.fd(), length, options, head, kHeadBytes, sample);
        if (!r.ok()) {
            return r;
        }
    } else {
        const uint64_t size = static_cast<uint64_t>(std::max<off_t>(file.status().st_size, 0));
        sample.resize(std::min(size, length));
        const ssize_t n = file.readAt(sample.data(), sample.size(), 0);
        if (n < 0) {
            const int err = errno;
            return Result(err, Agent::errorText(err));
        }
        sample.resize(static_cast<std::size_t>(n));
    }
    // A sample is a few kilobytes, well within zlib's length type.
    checksum = static_cast<uint32_t>(
        adler32(adler32(0L, Z_NULL, 0), sample.data(), static_cast<uInt>(sample.size())));
    return Result();
}

// Whether `st` is the status the entry was built from: the same size and change and modification
// times to the nanosecond (any write or status change moves the change time) for the same digest.
// An entry of a file that changed just before its digest is never matched by status alone.
bool sameStatus(const HashCacheEntry& entry, const struct stat& st, FileHashType type) {
    return !entry.changedWhileHashed && entry.type == type &&
           entry.changeTime == st.st_ctim.tv_sec && entry.changeTimeNsec == st.st_ctim.tv_nsec &&
           entry.modifyTime == st.st_mtim.tv_sec && entry.modifyTimeNsec == st.st_mtim.tv_nsec &&
           entry.size == st.st_size;
}

bool sameFileState(const HashCacheEntry& entry, const struct stat& st, const uint8_t* head,
                   FileHashType type) {
    return sameStatus(entry, st, type) && std::equal(entry.head.begin(), entry.head.end(), head);
}

int64_t nanoseconds(const timespec& time) {
    return time.tv_sec * Agent::kNsPerSecond + time.tv_nsec;
}

// Whether the executed file is the one the entry was built from, judged from what the capture saw
// of it (its inode and times, as sameStatus judges a status).
bool sameExecutedFile(const HashCacheEntry& entry, const ExecutedFile& executed,
                      FileHashType type) {
    return !entry.changedWhileHashed && entry.type == type && entry.inode == executed.inode &&
           entry.changeTime * Agent::kNsPerSecond + entry.changeTimeNsec ==
               static_cast<int64_t>(executed.changeTimeNs) &&
           entry.modifyTime * Agent::kNsPerSecond + entry.modifyTimeNsec ==
               static_cast<int64_t>(executed.modifyTimeNs);
}

bool checkedRecently(const HashCacheEntry& entry, int64_t nowSeconds) {
    const int64_t age = nowSeconds - entry.lastChecked;
    return age >= 0 && age < kRecheckAfterSeconds;
}

// Whether a stored entry still describes the open file: same status and first bytes, and, when
// its sample was last checked a minute ago or more, the same sample.
bool stillValid(HashCacheEntry& entry, const RegularFile& file, const uint8_t* head,
                FileHashType type, int64_t nowSeconds, bool samplingEnabled) {
    if (!sameFileState(entry, file.status(), head, type)) {
        return false;
    }
    if (checkedRecently(entry, nowSeconds)) {
        return true;
    }
    entry.lastChecked = nowSeconds;
    if (!samplingEnabled || entry.sampleLength == 0) {
        return nowSeconds - entry.computedAt <= kUnsampledLifetimeSeconds;
    }
    uint32_t checksum = 0;
    const Result r = sampleChecksum(file, head, entry.sampleLength, checksum);
    if (!r.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:202 {} {} {}", r.code, Agent::escapeForLog(r.message),
                   Agent::escapeForLog(entry.path));
        return false;
    }
    if (checksum != entry.sampleChecksum) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:207 {}", Agent::escapeForLog(entry.path));
        return false;
    }
    return true;
}

// Reads the first kHeadBytes of the file into `head` (bytes past its end are left as the caller
// set them); false when it is not open or unreadable.
bool readHead(const RegularFile& file, uint8_t* head) {
    return file.isOpen() && file.readAt(head, kHeadBytes, 0) >= 0;
}

HashCacheKey keyOf(const struct stat& st) {
    return HashCacheKey{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

}  // namespace

int FileStatusMemo::statusOf(const std::string& path, struct stat& status) {
    auto [known, added] = statuses_.try_emplace(path);
    if (added && ::stat(path.c_str(), &known->second.status) != 0) {
        known->second.error = errno;
    }
    status = known->second.status;
    return known->second.error;
}

HashCache& HashCache::instance() {
    static HashCache cache(Agent::Clock::system());
    return cache;
}

HashCache::HashCache(const Agent::Clock& clock, bool samplingEnabled)
    : clock_(clock), samplingEnabled_(samplingEnabled) {}

template <typename OnHit>
HashCache::Found HashCache::check(const std::string& path, FileHashType type,
                                  const ExecutedFile& executed, FileStatusMemo* statuses,
                                  int64_t& sizeOut, OnHit&& onHit) {
    const int64_t nowSeconds = clock_.monotonicNs() / kNsPerSecond;
    if (executed.inode != 0) {
        // The file that was run has the inode and times of the file the path led to at its last
        // status query: no need to ask again.
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto pathKey = pathKeys_.find(path);
        if (pathKey != pathKeys_.end()) {
            const auto found = table_.find(pathKey->second);
            if (found != table_.end() && sameExecutedFile(found->second, executed, type) &&
                checkedRecently(found->second, nowSeconds)) {
                ++statistics_.hits;
                onHit(found->second);
                return Found::Digest;
            }
        }
    }
    // The file at the path now: its status alone answers while the entry's last full check is
    // recent, which keeps the common case at one system call.
    struct stat st {};
    const int statusError =
        statuses != nullptr ? statuses->statusOf(path, st) : (::stat(path.c_str(), &st) != 0);
    if (statusError != 0 || !S_ISREG(st.st_mode)) {
        return Found::NotHashable;
    }
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const HashCacheKey key = keyOf(st);
        const auto found = table_.find(key);
        if (found != table_.end() && sameStatus(found->second, st, type) &&
            checkedRecently(found->second, nowSeconds)) {
            ++statistics_.hits;
            pathKeys_[path] = key;
            onHit(found->second);
            return Found::Digest;
        }
    }

    // A full check, on the file as opened (the path may name another file by now).
    const RegularFile file(path);
    uint8_t head[kHeadBytes] = {};
    if (!readHead(file, head)) {
        return Found::NotHashable;
    }
    const struct stat& opened = file.status();
    sizeOut = opened.st_size;

    std::lock_guard<std::mutex> lock(tableMutex_);
    const HashCacheKey key = keyOf(opened);
    const auto found = table_.find(key);
    if (found == table_.end()) {
        ++statistics_.misses;
        return Found::NeedsHash;
    }
    if (!stillValid(found->second, file, head, type, nowSeconds, samplingEnabled_)) {
        table_.erase(found);
        --statistics_.entries;
        ++statistics_.invalidations;
        return Found::NeedsHash;
    }
    ++statistics_.hits;
    pathKeys_[path] = key;
    onHit(found->second);
    return Found::Digest;
}

HashCache::Found HashCache::find(const std::string& path, FileHashType type, std::string& hexOut,
                                 double& entropyOut, int64_t& sizeOut, const ExecutedFile& executed,
                                 FileStatusMemo* statuses) {
    return check(path, type, executed, statuses, sizeOut, [&](const HashCacheEntry& entry) {
        hexOut = entry.hexDigest;
        entropyOut = entry.entropy;
    });
}

std::optional<HashCacheEntry> HashCache::build(const std::string& path, FileHashType type,
                                               double* entropyOut, const FSUtils::GiveUp& giveUp) {
    const int64_t nowNs = clock_.monotonicNs();
    const int64_t nowSeconds = nowNs / kNsPerSecond;
    const RegularFile file(path);
    uint8_t head[kHeadBytes] = {};
    if (!readHead(file, head)) {
        return std::nullopt;
    }
    const struct stat& st = file.status();
    const HashCacheKey key = keyOf(st);

    auto hasher = std::make_shared<HashingFileChunkProcessorImpl>(type);
    auto entropy = std::make_shared<EntropyFileChunkProcessorImpl>();
    const Result read = FSUtils::processFileChunksUnless(file.fd(), {hasher, entropy},
                                                         FSUtils::kHashChunkSize, giveUp);
    if (read.code == FSUtils::kReadAbandoned) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:362 abandoned {}", Agent::escapeForLog(path));
        return std::nullopt;
    }
    if (!read.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:367 error reading file for hash {} {}", read.code,
                   Agent::escapeForLog(path));
        return std::nullopt;
    }
    if (!hasher->isValid()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:373 unable to hash {} {}", hasher->getError().code,
                   Agent::escapeForLog(path));
        return std::nullopt;
    }
    HashCacheEntry entry;
    entry.hexDigest = hasher->getHexDigest();
    entry.entropy = entropy->getEntropy();
    if (entropyOut != nullptr) {
        *entropyOut = entry.entropy;
    }
    if (samplingEnabled_) {
        entry.sampleLength =
            ((static_cast<uint64_t>(nowSeconds) ^ static_cast<uint64_t>(nowNs % kNsPerSecond)) &
             0x1FF) +
            0xE00;
        const Result r = sampleChecksum(file, head, entry.sampleLength, entry.sampleChecksum);
        if (!r.ok()) {
            // The digest describes the file whatever its headers say (the kernel ignores some of
            // them); only the cheap re-check is lost, so the entry ages out like an unsampled one.
            OMBREL_LOG('W', kLog, "{:02d} {:x}:393 {} {} {}", r.code,
                       Agent::escapeForLog(r.message), Agent::escapeForLog(path));
            entry.sampleLength = 0;
            entry.sampleChecksum = 0;
        }
    }
    entry.inode = key.inode;
    entry.device = key.device;
    entry.changeTime = st.st_ctim.tv_sec;
    entry.changeTimeNsec = st.st_ctim.tv_nsec;
    entry.modifyTime = st.st_mtim.tv_sec;
    entry.modifyTimeNsec = st.st_mtim.tv_nsec;
    entry.size = st.st_size;
    const int64_t sinceChange = clock_.realtimeNs() - nanoseconds(st.st_ctim);
    // A change time ahead of the clock is as close as one just behind it.
    entry.changedWhileHashed = sinceChange < kSettledChangeNs && sinceChange > -kSettledChangeNs;
    entry.computedAt = nowSeconds;
    entry.lastChecked = nowSeconds;
    entry.path = path;
    entry.type = type;
    entry.head.assign(head, head + kHeadKept);

    std::lock_guard<std::mutex> lock(tableMutex_);
    ++statistics_.computations;
    const bool inserted = table_.insert_or_assign(key, entry).second;
    if (inserted) {
        ++statistics_.entries;
    }
    pathKeys_[path] = key;
    return entry;
}

std::optional<HashCacheEntry> HashCache::lookup(const std::string& path, FileHashType type,
                                                double* entropyOut) {
    std::optional<HashCacheEntry> reused;
    int64_t size = 0;
    switch (check(path, type, ExecutedFile{}, nullptr, size,
                  [&](const HashCacheEntry& entry) { reused = entry; })) {
        case Found::NotHashable: return std::nullopt;
        case Found::NeedsHash: return build(path, type, entropyOut);
        case Found::Digest: break;
    }
    return reused;
}

HashCacheStatistics HashCache::getStatistics() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return statistics_;
}

namespace FSUtils {

std::optional<std::string> hashFileCached(HashCache& cache, const std::string& path,
                                          FileHashType type, double& entropy) {
    std::optional<HashCacheEntry> entry = cache.lookup(path, type, &entropy);
    if (!entry) {
        return std::nullopt;
    }
    entropy = entry->entropy;
    return entry->hexDigest;
}

std::optional<std::string> hashFileCached(const std::string& path, FileHashType type,
                                          double& entropy) {
    return hashFileCached(HashCache::instance(), path, type, entropy);
}

std::optional<std::string> hashFileCached(const std::string& path, FileHashType type) {
    double entropy = 0.0;
    return hashFileCached(path, type, entropy);
}

}  // namespace FSUtils
