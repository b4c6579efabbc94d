#include "pipeline/hashing/hash_cache.h"
#include "shared/string_utils.h"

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

bool sameFileState(const HashCacheEntry& entry, const struct stat& st, const uint8_t* head,
                   FileHashType type) {
    return entry.type == type && entry.changeTime == st.st_ctim.tv_sec &&
           entry.changeTimeNsec == st.st_ctim.tv_nsec && entry.modifyTime == st.st_mtim.tv_sec &&
           entry.modifyTimeNsec == st.st_mtim.tv_nsec && entry.size == st.st_size &&
           std::equal(entry.head.begin(), entry.head.end(), head);
}

// Whether a stored entry still describes the open file: same status and first bytes, and, when
// its sample was last checked a minute ago or more, the same sample.
bool stillValid(HashCacheEntry& entry, const RegularFile& file, const uint8_t* head,
                FileHashType type, int64_t nowSeconds, bool samplingEnabled) {
    if (!sameFileState(entry, file.status(), head, type)) {
        return false;
    }
    const int64_t age = nowSeconds - entry.lastChecked;
    if (age >= 0 && age < kRecheckAfterSeconds) {
        return true;
    }
    entry.lastChecked = nowSeconds;
    if (!samplingEnabled || entry.sampleLength == 0) {
        return nowSeconds - entry.computedAt <= kUnsampledLifetimeSeconds;
    }
    uint32_t checksum = 0;
    const Result r = sampleChecksum(file, head, entry.sampleLength, checksum);
    if (!r.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:202 {} {} {}", r.code, r.message, entry.path);
        return false;
    }
    if (checksum != entry.sampleChecksum) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:207 {}", entry.path);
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

HashCache& HashCache::instance() {
    static HashCache cache(Agent::Clock::system());
    return cache;
}

HashCache::HashCache(const Agent::Clock& clock, bool samplingEnabled)
    : clock_(clock), samplingEnabled_(samplingEnabled) {}

const HashCacheEntry* HashCache::recentlyChecked(const std::string& path, FileHashType type,
                                                 int64_t nowSeconds) const {
    const auto check = paths_.find(path);
    if (check == paths_.end()) {
        return nullptr;
    }
    const int64_t age = nowSeconds - check->second.checkedAt;
    if (age < 0 || age >= kRecheckAfterSeconds) {
        return nullptr;
    }
    const auto found = table_.find(check->second.key);
    if (found == table_.end() || found->second.type != type) {
        return nullptr;
    }
    return &found->second;
}

HashCache::Found HashCache::find(const std::string& path, FileHashType type, std::string& hexOut,
                                 double& entropyOut, int64_t& sizeOut) {
    const int64_t nowSeconds = clock_.monotonicNs() / kNsPerSecond;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        if (const HashCacheEntry* entry = recentlyChecked(path, type, nowSeconds)) {
            ++statistics_.hits;
            hexOut = entry->hexDigest;
            entropyOut = entry->entropy;
            return Found::Digest;
        }
    }

    const RegularFile file(path);
    uint8_t head[kHeadBytes] = {};
    if (!readHead(file, head)) {
        return Found::NotHashable;
    }
    const struct stat& st = file.status();
    const HashCacheKey key = keyOf(st);
    sizeOut = st.st_size;

    std::lock_guard<std::mutex> lock(tableMutex_);
    auto found = table_.find(key);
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
    paths_[path] = PathCheck{key, nowSeconds};
    hexOut = found->second.hexDigest;
    entropyOut = found->second.entropy;
    return Found::Digest;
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
        OMBREL_LOG('D', kLog, "{:02d} {:x}:362 abandoned {}", path);
        return std::nullopt;
    }
    if (!read.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:367 error reading file for hash {} {}", read.code, path);
        return std::nullopt;
    }
    if (!hasher->isValid()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:373 unable to hash {} {}", hasher->getError().code,
                   path);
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
            OMBREL_LOG('W', kLog, "{:02d} {:x}:393 {} {} {}", r.code, r.message, path);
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
    paths_[path] = PathCheck{key, nowSeconds};
    return entry;
}

std::optional<HashCacheEntry> HashCache::lookup(const std::string& path, FileHashType type,
                                                double* entropyOut) {
    std::string digest;
    double entropy = 0.0;
    int64_t size = 0;
    switch (find(path, type, digest, entropy, size)) {
        case Found::NotHashable: return std::nullopt;
        case Found::NeedsHash: return build(path, type, entropyOut);
        case Found::Digest: break;
    }
    // The entry itself, for callers that look at more than the digest.
    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto check = paths_.find(path);
    if (check != paths_.end()) {
        const auto found = table_.find(check->second.key);
        if (found != table_.end()) {
            return found->second;
        }
    }
    HashCacheEntry entry;
    entry.hexDigest = std::move(digest);
    entry.entropy = entropy;
    entry.type = type;
    return entry;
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
