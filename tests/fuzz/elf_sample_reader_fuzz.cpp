// libFuzzer target: any bytes as an executable whose sample is taken, through a memory file so
// that the reader's own reads by position run. The first three input bytes choose the options
// and the sample length; the header comes from the file or from the head the caller passes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/hashing/elf_sample_reader.h"
#include "tests/fuzz/support/fuzz_check.h"

namespace {

// At most 40 program headers, each adding at most 128 bytes (an interpreter entry) or `length`
// bytes (an executable segment holding the entry point: a crafted file may have several), and the
// header itself.
uint64_t mostSampleBytes(uint64_t length) { return 40 * std::max<uint64_t>(length, 128) + 64; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const int32_t options = data[0] & 0x1F;
    const bool headFromCaller = (data[0] & 0x80) != 0;
    const uint64_t length = (static_cast<uint64_t>(data[1]) << 8 | data[2]) & 0x1FFF;
    const uint8_t* file = data + 3;
    const size_t fileSize = size - 3;

    const int fd = memfd_create("elf-sample", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (fileSize > 0 && write(fd, file, fileSize) != static_cast<ssize_t>(fileSize)) {
        close(fd);
        return 0;
    }
    if (ElfProbe::isElf(file, fileSize) && fileSize >= ElfProbe::kHeaderSize) {
        (void)ElfProbe::isHeaderSane(file);
    }
    std::vector<uint8_t> sample;
    const Result result = ElfProbe::readSample(fd, length, options, headFromCaller ? file : nullptr,
                                               headFromCaller ? fileSize : 0, sample);
    close(fd);
    // Success, a refused header or entry point, or a system error number: never a negative code.
    check(result.code >= 0);
    check(sample.size() <= mostSampleBytes(length));
    return 0;
}
