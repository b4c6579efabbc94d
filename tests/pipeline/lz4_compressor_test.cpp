#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipeline/compress/lz4_compressor.h"
#include "tests/support/child_log_capture.h"

namespace {

struct Collector : Compressor::Listener {
    std::string bytes;
    int calls = 0;
    void onCompressedData(const char* data, std::size_t length) override {
        bytes.append(data, length);
        ++calls;
    }
};

// Decodes one LZ4 frame with the library's own decoder; fails the test on a malformed frame or
// on bytes left over after it.
std::string decodeFrame(const std::string& frame) {
    LZ4F_dctx* context = nullptr;
    EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)));
    std::string out;
    std::vector<char> buffer(1 << 20);
    std::size_t consumed = 0;
    std::size_t hint = 1;
    while (consumed < frame.size() && hint != 0) {
        std::size_t outSize = buffer.size();
        std::size_t inSize = frame.size() - consumed;
        hint = LZ4F_decompress(context, buffer.data(), &outSize, frame.data() + consumed, &inSize,
                               nullptr);
        if (LZ4F_isError(hint)) {
            ADD_FAILURE() << LZ4F_getErrorName(hint);
            break;
        }
        consumed += inSize;
        out.append(buffer.data(), outSize);
    }
    EXPECT_EQ(hint, 0u) << "frame not complete";
    EXPECT_EQ(consumed, frame.size()) << "bytes after the end mark";
    LZ4F_freeDecompressionContext(context);
    return out;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

class LZ4CompressorTest : public ::testing::Test {
protected:
    void SetUp() override {
        compressor = LZ4Compressor::create(&collector, 1);
        std::string error;
        ASSERT_EQ(compressor->begin(error), 0) << error;
    }
    Collector collector;
    std::shared_ptr<LZ4Compressor> compressor;
};

TEST_F(LZ4CompressorTest, FirstWriteEmitsOnlyTheFrameHeaderUntilTheEnd) {
    const std::string item = "item bytes";
    ASSERT_EQ(compressor->write(item.data(), item.size()), 0);
    EXPECT_EQ(collector.bytes, std::string("\x04\x22\x4D\x18\x60\x50\xFB", 7));

    ASSERT_EQ(compressor->end(), 0);
    EXPECT_EQ(collector.bytes.substr(collector.bytes.size() - 4), std::string(4, '\0'));
    EXPECT_EQ(decodeFrame(collector.bytes), item);
}

TEST_F(LZ4CompressorTest, ItemsOfAnySizeRoundTripThroughTheRealDecoder) {
    // Mixed small items and items far above the output buffer and the two-block limit, both
    // compressible and not: every byte must come back in order.
    std::string written;
    const std::string items[] = {
        std::string(100, 'x'),
        randomBytes(3 * 1024 * 1024 + 17, 1),
        "small",
        std::string(2 * 1024 * 1024, 'a'),
        randomBytes(300 * 1024, 2),
    };
    for (const std::string& item : items) {
        ASSERT_EQ(compressor->write(item.data(), item.size()), 0);
        written += item;
    }
    ASSERT_EQ(compressor->end(), 0);
    const std::string decoded = decodeFrame(collector.bytes);
    ASSERT_EQ(decoded.size(), written.size());
    EXPECT_TRUE(decoded == written);
}

TEST_F(LZ4CompressorTest, EachEndClosesAFrameAndTheNextWriteOpensAnother) {
    const std::string first = "first bundle";
    const std::string second = randomBytes(600 * 1024, 3);
    ASSERT_EQ(compressor->write(first.data(), first.size()), 0);
    ASSERT_EQ(compressor->end(), 0);
    const std::string frame1 = collector.bytes;
    collector.bytes.clear();

    // Nothing is written for an end without items.
    ASSERT_EQ(compressor->end(), 0);
    EXPECT_TRUE(collector.bytes.empty());

    ASSERT_EQ(compressor->write(second.data(), second.size()), 0);
    ASSERT_EQ(compressor->end(), 0);
    EXPECT_EQ(decodeFrame(frame1), first);
    EXPECT_EQ(decodeFrame(collector.bytes), second);
}

// What a reader gets from a frame that has not been ended yet: the content of its whole blocks.
std::string decodeUnfinished(const std::string& frame) {
    LZ4F_dctx* context = nullptr;
    EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)));
    std::vector<char> buffer(1 << 20);
    std::size_t outSize = buffer.size();
    std::size_t inSize = frame.size();
    const std::size_t hint =
        LZ4F_decompress(context, buffer.data(), &outSize, frame.data(), &inSize, nullptr);
    EXPECT_FALSE(LZ4F_isError(hint));
    EXPECT_NE(hint, 0u) << "the frame was ended";
    LZ4F_freeDecompressionContext(context);
    return std::string(buffer.data(), outSize);
}

TEST_F(LZ4CompressorTest, FlushHandsOnWhatIsHeldBackAndKeepsTheFrameOpen) {
    const std::string first = "first item";
    const std::string second = randomBytes(1000, 4);
    ASSERT_EQ(compressor->flush(), 0);
    EXPECT_TRUE(collector.bytes.empty()) << "no frame open, nothing to flush";

    ASSERT_EQ(compressor->write(first.data(), first.size()), 0);
    ASSERT_EQ(compressor->flush(), 0);
    EXPECT_EQ(decodeUnfinished(collector.bytes), first);
    const std::size_t flushed = collector.bytes.size();
    ASSERT_EQ(compressor->flush(), 0);
    EXPECT_EQ(collector.bytes.size(), flushed) << "a second flush adds nothing";

    ASSERT_EQ(compressor->write(second.data(), second.size()), 0);
    ASSERT_EQ(compressor->flush(), 0);
    EXPECT_EQ(decodeUnfinished(collector.bytes), first + second);
    ASSERT_EQ(compressor->end(), 0);
    EXPECT_EQ(decodeFrame(collector.bytes), first + second);
}

TEST(LZ4Compressor, WriteBeforeBeginFailsWithoutOutput) {
    Collector collector;
    auto compressor = LZ4Compressor::create(&collector, 1);
    EXPECT_EQ(compressor->write("abc", 3), -1);
    EXPECT_EQ(compressor->end(), 0);
    EXPECT_EQ(collector.calls, 0);
}

TEST(LZ4Compressor, BeginTwiceKeepsTheFirstContext) {
    const auto run = TestSupport::logLinesAndResultOf([]() -> std::string {
        Collector collector;
        auto compressor = LZ4Compressor::create(&collector, 1);
        std::string error;
        const int first = compressor->begin(error);
        const int second = compressor->begin(error);
        const bool written = compressor->write("x", 1) == 0 && compressor->end() == 0;
        return std::to_string(first) + " " + std::to_string(second) + " " +
               (written ? decodeFrame(collector.bytes) : "not written");
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "0 0 x");
    // The buffer is sized by the first call alone.
    EXPECT_NE(run->log.find("05 11671:55 262152 262152"), std::string::npos) << run->log;
    EXPECT_EQ(run->log.find("11671:55", run->log.find("11671:55") + 1), std::string::npos)
        << run->log;
    EXPECT_NE(run->log.find("05 11671:36"), std::string::npos) << run->log;
}

// What the heap holds for the process: small blocks in use and mapped ones.
long long heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

TEST(LZ4Compressor, DestroyingACompressorReleasesItsContextAndBuffers) {
    // Once a frame has begun, a compressor holds its output buffer, the library's context and its
    // block buffer, about 0.5 MiB for 256 KB blocks: a hundred kept would hold some 50 MiB.
    const long long before = heapInUse();
    for (int i = 0; i < 100; ++i) {
        Collector collector;
        auto compressor = LZ4Compressor::create(&collector, 1);
        std::string error;
        ASSERT_EQ(compressor->begin(error), 0) << error;
        ASSERT_EQ(compressor->write("x", 1), 0);
        ASSERT_EQ(compressor->end(), 0);
    }
    EXPECT_LT(heapInUse() - before, 4ll << 20) << "bytes still held";
}

TEST(LZ4Compressor, BlockSizeIndexSelectsTheFrameBlockSize) {
    // Byte 5 of the header is BD: the block size identifier in bits 4..6.
    for (uint8_t index : {0, 1, 2, 3}) {
        Collector collector;
        auto compressor = LZ4Compressor::create(&collector, index);
        std::string error;
        ASSERT_EQ(compressor->begin(error), 0);
        ASSERT_EQ(compressor->write("abc", 3), 0);
        ASSERT_EQ(compressor->end(), 0);
        EXPECT_EQ(static_cast<uint8_t>(collector.bytes[5]), (index + 4) << 4);
        EXPECT_EQ(decodeFrame(collector.bytes), "abc");
    }
    Collector collector;
    auto invalid = LZ4Compressor::create(&collector, 4);
    std::string error;
    EXPECT_NE(invalid->begin(error), 0);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(invalid->write("abc", 3), -1);
}

// The bytes of address space this process has mapped; read without allocating, as it is asked
// while the heap is full.
rlim_t mappedBytes() {
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::read(fd, text, sizeof text - 1);
        ::close(fd);
    }
    return std::strtoull(text, nullptr, 10) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LZ4Compressor, ALibraryFailureCarriesTheLibrarysOwnCode) {
    // A frame's first write makes the library allocate its input block (4 MB here). With every
    // free byte of the heap taken and 1 MiB of address space left, that allocation fails: the
    // caller gets the library's own result, not a code of ours.
    const auto run = TestSupport::logLinesAndResultOf([]() -> std::string {
        Collector collector;
        auto compressor = LZ4Compressor::create(&collector, 3);
        std::string error;
        if (compressor->begin(error) != 0) {
            return "begin failed: " + error;
        }
        rlimit limit{mappedBytes(), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            return "setrlimit failed";
        }
        // Chained through their own first bytes, so that holding them needs no memory.
        void* taken = nullptr;
        while (void* chunk = std::malloc(4096)) {
            *static_cast<void**>(chunk) = taken;
            taken = chunk;
        }
        limit.rlim_cur = mappedBytes() + (1u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            return "setrlimit failed";
        }
        const int code = compressor->write("x", 1);
        const int calls = collector.calls;
        while (taken != nullptr) {
            void* next = *static_cast<void**>(taken);
            std::free(taken);
            taken = next;
        }
        return std::to_string(code) + " " +
               LZ4F_getErrorName(static_cast<LZ4F_errorCode_t>(static_cast<ptrdiff_t>(code))) +
               " " + std::to_string(calls);
    });
    ASSERT_TRUE(run.has_value());
    // lz4's error codes come back negated, as a size_t; allocation_failed is number 9. Nothing was
    // handed on: the frame did not begin.
    EXPECT_EQ(run->result, "-9 ERROR_allocation_failed 0") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', "05 11671:83 err:-9")) << run->log;
}

}  // namespace
