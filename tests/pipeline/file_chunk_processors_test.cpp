/*
 * Tests the file hashing and entropy processors. FSUtils::hashFile is checked against known MD5,
 * SHA-1 and SHA-256 digests, and a file of many chunks against a one-shot OpenSSL digest. It is
 * also checked for its failure codes on bad types, missing paths, directories, FIFOs and devices.
 * The hashing and entropy processors are then driven directly to pin down how they behave around
 * finish. Each test writes its files into its own TempDir through writeFile, and entropyOf runs
 * one entropy processor over a file through processFileChunks.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/hashing/file_chunk_processors.h"
#include "shared/string_utils.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using TestSupport::TempDir;

// Writes in binary mode so bytes such as '\x7f' or NUL land unchanged, and returns the full path
// for the hashing calls.
std::string writeFile(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The test keeps its own shared pointer to the processor so getEntropy can be read after
// processFileChunks returns.
double entropyOf(const std::string& path) {
    auto entropy = std::make_shared<EntropyFileChunkProcessorImpl>();
    EXPECT_TRUE(FSUtils::processFileChunks(path, {entropy}, FSUtils::kHashChunkSize, 0).ok());
    return entropy->getEntropy();
}

TEST(FileHashing, KnownDigestsInLowerCaseHex) {
    TempDir dir;
    const std::string empty = writeFile(dir, "empty", "");
    const std::string abc = writeFile(dir, "abc", "abc");
    struct Case {
        std::string path;
        FileHashType type;
        const char* digest;
    } cases[] = {
        {empty, FileHashType::MD5, "d41d8cd98f00b204e9800998ecf8427e"},
        {empty, FileHashType::SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {empty, FileHashType::SHA256,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {abc, FileHashType::MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {abc, FileHashType::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {abc, FileHashType::SHA256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        // Seeded with text so the check proves the call overwrote it.
        std::string hex = "untouched";
        EXPECT_EQ(FSUtils::hashFile(c.path, c.type, hex), 0);
        EXPECT_EQ(hex, c.digest);
    }
}

TEST(FileHashing, AFileOfManyChunksHashesAsItsWholeContent) {
    TempDir dir;
    std::string content;
    // (i * 131) >> 3 gives bytes that change along the file, so a chunk that was dropped, repeated
    // or reordered would change the digest.
    for (int i = 0; i < 100000; ++i) {
        content += static_cast<char>((i * 131) >> 3);
    }
    const std::string path = writeFile(dir, "big", content);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr),
              1);

    std::string hex;
    ASSERT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, hex), 0);
    EXPECT_EQ(hex, Agent::toHex(digest, length, true, '\0'));
}

TEST(FileHashing, UnsupportedTypesAndUnreadablePathsFailAndLeaveTheOutput) {
    TempDir dir;
    const std::string abc = writeFile(dir, "abc", "abc");
    // Each of these type values must be rejected with -2 before any output is written.
    for (int32_t type : {1, 3, 5, -1}) {
        std::string hex = "untouched";
        EXPECT_EQ(FSUtils::hashFile(abc, type, hex), -2) << type;
        EXPECT_EQ(hex, "untouched");
    }
    std::string hex = "untouched";
    EXPECT_EQ(FSUtils::hashFile((dir / "missing").string(), FileHashType::MD5, hex), -1);
    // A directory path fails with -1 just as a missing file does.
    EXPECT_EQ(FSUtils::hashFile(dir.path().string(), FileHashType::MD5, hex), -1);
    // The same answers from the form that the file sink uses, which may give up part way.
    const FSUtils::GiveUp never = [] { return false; };
    EXPECT_EQ(FSUtils::hashFile((dir / "missing").string(), FileHashType::SHA256, never, hex), -1);
    EXPECT_EQ(FSUtils::hashFile(dir.path().string(), FileHashType::SHA256, never, hex), -1);
    // After all four failing calls the output still holds its seed.
    EXPECT_EQ(hex, "untouched");
}

TEST(FileHashing, FifosAndDevicesAreRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open forever, and /dev/zero never ends:
    // run in a child that is killed if it hangs.
    const std::string failure = TestSupport::runInChildProcess(
        [&]() -> std::string {
            // Both paths must be refused with -1, and returning a message marks the child run as
            // failed.
            for (const std::string& path : {fifo, std::string("/dev/zero")}) {
                std::string hex;
                if (FSUtils::hashFile(path, FileHashType::SHA256, hex) != -1) {
                    return path + " was hashed";
                }
            }
            // An empty string means both paths were refused.
            return "";
        },
        std::chrono::seconds(20));
    EXPECT_EQ(failure, "");
}

TEST(HashingFileChunkProcessor, FinishTwiceKeepsTheFirstDigest) {
    HashingFileChunkProcessorImpl hasher(FileHashType::MD5);
    EXPECT_TRUE(hasher.isValid());
    hasher.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    // finish takes the byte count so far; the second finish, after more bytes, must not replace
    // the digest of "abc".
    hasher.finish(3, false);
    hasher.update(reinterpret_cast<const uint8_t*>("more"), 4);
    hasher.finish(7, false);
    EXPECT_EQ(hasher.getHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hasher.getError().code, 0);

    // Type 3 is one of the values hashFile rejects above, so this processor is invalid from
    // construction, reports -2 and leaves its digest empty.
    HashingFileChunkProcessorImpl rejected(3);
    EXPECT_FALSE(rejected.isValid());
    EXPECT_EQ(rejected.getError().code, -2);
    rejected.finish(0, false);
    EXPECT_EQ(rejected.getHexDigest(), "");
}

TEST(EntropyFileChunkProcessor, EntropyRunsFromZeroForOneValueToMinusEight) {
    TempDir dir;
    std::string everyValue;
    // 64 rounds of all 256 byte values give each value p = 1/256, so the sum of p·log2 p is
    // 256·(1/256)·(−8) = −8.
    for (int round = 0; round < 64; ++round) {
        for (int b = 0; b < 256; ++b) {
            everyValue += static_cast<char>(b);
        }
    }
    // For "aabb", two values at p = 0.5 give 2·0.5·log2 0.5 = −1. A single repeated value gives
    // 1·log2 1 = 0, and an empty file also reads 0.
    struct Case {
        std::string content;
        double entropy;
    } cases[] = {
        {"", 0.0},
        {std::string(50000, '\x7f'), 0.0},
        {"aabb", -1.0},
        {everyValue, -8.0},
    };
    for (const Case& c : cases) {
        // Reusing the name "f" overwrites the previous case's file, and the size printed on
        // failure identifies which case failed.
        EXPECT_DOUBLE_EQ(entropyOf(writeFile(dir, "f", c.content)), c.entropy) << c.content.size();
    }
    EntropyFileChunkProcessorImpl unfinished;
    unfinished.update(reinterpret_cast<const uint8_t*>("ab"), 2);
    // Bytes fed without a call to finish still read as 0.0.
    EXPECT_EQ(unfinished.getEntropy(), 0.0);
}

}  // namespace
