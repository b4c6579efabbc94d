/*
 * Hashes whole files and counts their byte entropy by streaming them in chunks through processors.
 * processFileChunksUnless reads a descriptor from offset 0 to its end, hands each chunk to every
 * processor's update, then calls each finish once with the byte total. The hashing processor holds
 * an OpenSSL digest context from construction until finish, and records any failure in error_
 * instead of throwing. hashFile opens a regular file, hashes it, and rejects the digest when the
 * file's size or times moved during the read.
 */
#include "core/hashing/file_chunk_processors.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

#include "shared/string_utils.h"

namespace {

// NID of each accepted type; -1 marks a rejected one.
constexpr int kNidByType[] = {NID_md5, -1, NID_sha1, -1, NID_sha256};
constexpr std::size_t kMaxDigestBytes = 64;

EVP_MD_CTX* asContext(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

// The type indexes kNidByType. A negative type cast to uint32_t becomes huge and fails the size
// check. Type 1 finds -1 and is rejected with -2, while type 4 selects NID_sha256.
HashingFileChunkProcessorImpl::HashingFileChunkProcessorImpl(int32_t type) : type_(type) {
    const auto index = static_cast<uint32_t>(type_);
    if (index >= std::size(kNidByType) || kNidByType[index] == -1) {
        error_ = Result(-2, "");
        return;
    }
    const EVP_MD* digest = EVP_get_digestbyname(OBJ_nid2sn(kNidByType[index]));
    if (digest == nullptr) {
        error_ = Result(-3, "");
        return;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        error_ = Result(-4, "");
        return;
    }
    EVP_MD_CTX_reset(context);
    EVP_DigestInit_ex(context, digest, nullptr);
    context_ = context;
}

HashingFileChunkProcessorImpl::~HashingFileChunkProcessorImpl() {
    EVP_MD_CTX_free(asContext(context_));
}

void HashingFileChunkProcessorImpl::update(const uint8_t* data, std::size_t length) {
    if (context_ != nullptr) {
        EVP_DigestUpdate(asContext(context_), data, length);
    }
}

// Finish frees the context. After it, update does nothing and a second finish returns at once,
// leaving the first result standing.
void HashingFileChunkProcessorImpl::finish(uint64_t /*totalBytes*/, bool /*truncated*/) {
    if (context_ == nullptr) {
        return;
    }
    unsigned char digest[kMaxDigestBytes] = {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(asContext(context_), digest, &length);
    EVP_MD_CTX_free(asContext(context_));
    context_ = nullptr;
    // hexDigest_ is set only for a digest of 1 to kMaxDigestBytes bytes. Otherwise the earlier hex
    // text is left as it was.
    if (length == 0 || length > kMaxDigestBytes) {
        error_ = Result(-5, "");
        return;
    }
    hexDigest_ = Agent::toHex(digest, length, true, '\0');
    error_ = Result();
}

// counts_ is indexed by the byte's value, so every byte lands in one of its slots.
void EntropyFileChunkProcessorImpl::update(const uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        ++counts_[data[i]];
    }
}

void EntropyFileChunkProcessorImpl::finish(uint64_t /*totalBytes*/, bool /*truncated*/) {
    // The frequencies come from the counted bytes themselves, so a total that disagrees with them
    // cannot produce a value outside 0..-8.
    uint64_t counted = 0;
    for (uint64_t c : counts_) {
        counted += c;
    }
    entropy_ = 0.0;
    if (counted == 0) {
        return;
    }
    // The sum is of p·log2(p), so it is never positive. Two byte values seen equally often give
    // 0.5·(-1) twice, which is -1.0.
    for (uint64_t c : counts_) {
        if (c != 0) {
            const double p = static_cast<double>(c) / static_cast<double>(counted);
            entropy_ += p * std::log2(p);
        }
    }
}

namespace FSUtils {

namespace {

// The code of a whole-file read into `hasher`: the read's failure, else the digest's; hexOut is
// replaced only on success.
int32_t digestResult(const Result& read, const HashingFileChunkProcessor& hasher,
                     std::string& hexOut) {
    if (!read.ok()) {
        return read.code;
    }
    if (!hasher.isValid()) {
        return hasher.getError().code;
    }
    hexOut = hasher.getHexDigest();
    return 0;
}

}  // namespace

// A write changes the modification time and a chmod or truncate changes ctime. Comparing both to
// the nanosecond, plus the size, catches a change made between the open and the end of the read.
bool stillShowsStatus(int fd, const struct stat& opened) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_size == opened.st_size &&
           now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec;
}

Result processFileChunksUnless(int fd, const FileChunkProcessors& processors, size_t chunkSize,
                               const GiveUp& giveUp) {
    // A chunkSize of 0 falls back to kHashChunkSize.
    std::vector<uint8_t> buffer(chunkSize == 0 ? kHashChunkSize : chunkSize);
    uint64_t total = 0;
    for (;;) {
        if (giveUp && giveUp()) {
            return Result(kReadAbandoned, "");
        }
        // pread at the running total leaves the descriptor's offset alone. After an EINTR the loop
        // retries the same offset and checks giveUp again first.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result(1, "");
        }
        if (n == 0) {
            break;
        }
        for (const auto& processor : processors) {
            processor->update(buffer.data(), static_cast<size_t>(n));
        }
        total += static_cast<uint64_t>(n);
    }
    for (const auto& processor : processors) {
        processor->finish(total, false);
    }
    return Result();
}

int32_t hashFile(std::string_view path, FileHashType type, const GiveUp& giveUp,
                 std::string& hexOut) {
    struct stat status {};
    int error = 0;
    const int fd = openRegularFile(path, status, error);
    if (fd < 0) {
        return -1;
    }
    auto hasher = std::make_shared<HashingFileChunkProcessorImpl>(type);
    const Result read = processFileChunksUnless(fd, {hasher}, kHashChunkSize, giveUp);
    // The recheck runs only after a full read, and before the descriptor is closed.
    const bool unchanged = read.ok() && stillShowsStatus(fd, status);
    ::close(fd);
    // A failed or abandoned read reports its own code through digestResult rather than
    // kFileChangedWhileRead.
    if (read.ok() && !unchanged) {
        return kFileChangedWhileRead;
    }
    return digestResult(read, *hasher, hexOut);
}

// This overload reads by path, with no give-up check and no check that the file stayed unchanged.
int32_t hashFile(std::string_view path, int32_t type, std::string& hexOut) {
    auto hasher = std::make_shared<HashingFileChunkProcessorImpl>(type);
    const Result read = processFileChunks(path, {hasher}, kHashChunkSize, 0);
    return digestResult(read, *hasher, hexOut);
}

}  // namespace FSUtils
