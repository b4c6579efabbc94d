#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/file_utils.h"
#include "shared/result.h"

// The digest a hashing processor computes. Other values (1, 3, anything above 4, negatives) are
// rejected with code -2.
enum class FileHashType : int32_t {
    MD5 = 0,
    SHA1 = 2,
    SHA256 = 4,
};

// A message digest over the chunks of one file, as lower-case hexadecimal.
//
// Error codes, each with an empty message: -2 unsupported type, -3 the crypto library has no such
// digest, -4 no digest context, -5 finalisation produced no digest.
class HashingFileChunkProcessor : public FSUtils::FileChunkProcessor {
public:
    // Empty until a successful finish.
    virtual std::string getHexDigest() const = 0;
    // True while no error is recorded; an accepted type is valid from construction on.
    virtual bool isValid() const = 0;
    virtual Result getError() const = 0;
};

class HashingFileChunkProcessorImpl : public HashingFileChunkProcessor {
public:
    explicit HashingFileChunkProcessorImpl(int32_t type);
    explicit HashingFileChunkProcessorImpl(FileHashType type)
        : HashingFileChunkProcessorImpl(static_cast<int32_t>(type)) {}
    ~HashingFileChunkProcessorImpl() override;

    HashingFileChunkProcessorImpl(const HashingFileChunkProcessorImpl&) = delete;
    HashingFileChunkProcessorImpl& operator=(const HashingFileChunkProcessorImpl&) = delete;

    void update(const uint8_t* data, std::size_t length) override;
    // Both arguments are ignored: the digest covers exactly the bytes given to update. A second
    // finish leaves the first result as it is.
    void finish(uint64_t totalBytes, bool truncated) override;

    std::string getHexDigest() const override { return hexDigest_; }
    bool isValid() const override { return error_.code == 0; }
    Result getError() const override { return error_; }

private:
    int32_t type_;
    Result error_;
    std::string hexDigest_;
    void* context_ = nullptr;  // EVP_MD_CTX, owned; null without a digest or once finished
};

// The byte entropy of a file as the sum of p * log2(p) over the byte frequencies: 0 for a file of
// one repeated byte (or an empty one) down to -8 when all 256 values occur equally often. The sign
// is kept negative on purpose: callers compare against negative thresholds.
class EntropyFileChunkProcessor : public FSUtils::FileChunkProcessor {
public:
    // 0 before finish.
    virtual double getEntropy() const = 0;
};

class EntropyFileChunkProcessorImpl : public EntropyFileChunkProcessor {
public:
    void update(const uint8_t* data, std::size_t length) override;
    void finish(uint64_t totalBytes, bool truncated) override;
    double getEntropy() const override { return entropy_; }

private:
    std::array<uint64_t, 256> counts_{};
    double entropy_ = 0.0;
};

namespace FSUtils {

// The size of the chunks in which files are read for hashing.
constexpr std::size_t kHashChunkSize = 16384;

// Asked between two chunks of a long read; true abandons the read. An empty one never does.
using GiveUp = std::function<bool()>;

// The code of a read that was given up.
constexpr int32_t kReadAbandoned = 125;  // ECANCELED

// The code of a read of a file that changed while it was read: its bytes may mix two contents.
constexpr int32_t kFileChangedWhileRead = 116;  // ESTALE

// Whether the open file `fd` still shows `opened`, the status it had when it was opened: the same
// size and the same change and modification times to the nanosecond. Every write moves the change
// time, and no user can set it back, so the bytes read from it in between are those of that status.
// False also when the status cannot be read.
[[nodiscard]] bool stillShowsStatus(int fd, const struct stat& opened);

// As processFileChunks on an open descriptor, read from offset 0 to its end: each chunk goes to
// every processor, then each is finished. When `giveUp` answers true before a chunk, the read
// stops with kReadAbandoned and no processor is finished; code 1 on a read error.
Result processFileChunksUnless(int fd, const FileChunkProcessors& processors, size_t chunkSize,
                               const GiveUp& giveUp);

// The digest of a whole regular file in lower-case hexadecimal, read once in 16384-byte chunks.
// 0 with hexOut replaced on success; -1 when the path cannot be opened or is not a regular file,
// 1 on a read error, -2..-5 as the hashing processor's errors. hexOut is untouched on failure.
int32_t hashFile(std::string_view path, int32_t type, std::string& hexOut);
inline int32_t hashFile(std::string_view path, FileHashType type, std::string& hexOut) {
    return hashFile(path, static_cast<int32_t>(type), hexOut);
}
// The same, abandoned with kReadAbandoned when `giveUp` answers true between two chunks, and
// refused with kFileChangedWhileRead when the file, once read to its end, no longer shows the
// status it was opened in.
int32_t hashFile(std::string_view path, FileHashType type, const GiveUp& giveUp,
                 std::string& hexOut);

}  // namespace FSUtils
