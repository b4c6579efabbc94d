/*
 * Builds small 64-bit little-endian ELF images byte by byte and checks what ElfProbe::readSample
 * takes from them. The sample is the interpreter path, then code from the start of the executable
 * segment holding the entry point and from the entry point itself, optionally preceded by the
 * 64-byte header. Expected samples are written as file ranges cut from the same image, and its
 * filler bytes vary with offset, so a slice taken from the wrong place fails to match. Further
 * tests cover a truncated program header table, the inclusive limits of the header check, the
 * result code of each failure, and a real executable on the host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/hashing/elf_sample_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using TestSupport::TempDir;
using Bytes = std::vector<uint8_t>;

// Program header type and flag values from the ELF standard: PT_LOAD is 1 and PT_INTERP is 3; PF_X
// is 1 and PF_R is 4.
constexpr uint32_t kLoad = 1;
constexpr uint32_t kInterp = 3;
constexpr uint32_t kExec = 1 | 4;  // R+X
constexpr uint32_t kReadOnly = 4;

// Only the program header fields written below; the physical address and alignment fields are left
// as filler.
struct Segment {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
};

// Writes `value` little-endian, low byte first, starting at `at`. The caller must keep the whole
// range inside `bytes`.
template <typename T>
void put(Bytes& bytes, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

// A 64-bit little-endian ELF image: the header, then the program headers at `phoff`, and
// distinguishable filler bytes everywhere else.
Bytes buildElf(uint64_t entry, const std::vector<Segment>& segments, std::size_t fileSize,
               uint64_t phoff = 64, uint16_t phnum = 0) {
    Bytes image(fileSize);
    for (std::size_t i = 0; i < fileSize; ++i) {
        // The pattern varies with the offset, so slices taken from different offsets differ.
        image[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    }
    // Magic, then class 2 (64-bit), data 1 (little-endian) and version 1; the rest of e_ident
    // stays zero.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.data(), ident, sizeof(ident));
    // Standard ELF64 header offsets: e_entry at 24, e_phoff at 32, e_ehsize at 52, e_phentsize at
    // 54 and e_phnum at 56.
    put<uint64_t>(image, 24, entry);
    put<uint64_t>(image, 32, phoff);
    put<uint16_t>(image, 52, 64);
    put<uint16_t>(image, 54, 56);
    // A `phnum` of 0 means the count of `segments`. A nonzero value lets the header announce more
    // entries than are written.
    put<uint16_t>(image, 56, phnum != 0 ? phnum : static_cast<uint16_t>(segments.size()));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Entries are 56 bytes each: type at 0, flags at 4, offset at 8, vaddr at 16, filesz at 32
        // and memsz at 40.
        const std::size_t at = phoff + i * 56;
        put<uint32_t>(image, at, segments[i].type);
        put<uint32_t>(image, at + 4, segments[i].flags);
        put<uint64_t>(image, at + 8, segments[i].offset);
        put<uint64_t>(image, at + 16, segments[i].vaddr);
        put<uint64_t>(image, at + 32, segments[i].filesz);
        put<uint64_t>(image, at + 40, segments[i].memsz);
    }
    return image;
}

std::string writeImage(const TempDir& dir, const std::string& name, const Bytes& image) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return path;
}

// Concatenates the (offset, length) ranges in order, giving the sample the reader should return.
Bytes slices(const Bytes& image, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    Bytes out;
    for (const auto& [offset, length] : ranges) {
        out.insert(out.end(), image.begin() + offset, image.begin() + offset + length);
    }
    return out;
}

// The code segment maps file offset 0x1000 at 0x401000, so a code address A lies at file offset A
// − 0x400000. For example, entry 0x401800 lies at offset 0x1800.
const Segment kHeaders{kLoad, kReadOnly, 0, 0x400000, 0x1000, 0x1000};
const Segment kInterpreter{kInterp, kReadOnly, 0x200, 0x400200, 28, 28};
const Segment kCode{kLoad, kExec, 0x1000, 0x401000, 0x3000, 0x3000};

Segment withSizes(Segment s, uint64_t filesz, uint64_t memsz) {
    s.filesz = filesz;
    s.memsz = memsz;
    return s;
}

// The length is 4095 throughout. As the cases use the option bits, 1 is the entry, 2 the segment
// start, 4 the interpreter path and 8 the header. With both code bits set, each code slice gets
// 2047 bytes.
TEST(ElfProbe, SampleIsInterpreterPathAndCodeAroundTheEntryPoint) {
    struct Case {
        const char* name;
        uint64_t entry;
        std::vector<Segment> segments;
        int32_t options;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
    } cases[] = {
        {"split between segment start and entry",
         0x401800,
         {kHeaders, kInterpreter, kCode},
         7,
         {{0x200, 28}, {0x1000, 2047}, {0x1800, 2047}}},
        {"options 0 mean 7",
         0x401800,
         {kHeaders, kInterpreter, kCode},
         0,
         {{0x200, 28}, {0x1000, 2047}, {0x1800, 2047}}},
        {"static executable", 0x401800, {kHeaders, kCode}, 7, {{0x1000, 2047}, {0x1800, 2047}}},
        {"interpreter path capped at 128 bytes",
         0x401800,
         {withSizes(kInterpreter, 300, 300), kCode},
         7,
         {{0x200, 128}, {0x1000, 2047}, {0x1800, 2047}}},
        {"segment of exactly the length",
         0x401800,
         {withSizes(kCode, 4095, 4095)},
         7,
         {{0x1000, 4095}}},
        {"entry at segment start", 0x401000, {kCode}, 7, {{0x1000, 4095}}},
        // Addresses are read in all their 64 bits.
        {"segment across the 4 GiB line",
         0x100000000,
         {Segment{kLoad, kExec, 0x1000, 0xFFFFF800, 0x3000, 0x3000}},
         7,
         {{0x1000, 2047}, {0x1800, 2047}}},
        {"file and memory sizes differ",
         0x401800,
         {withSizes(kCode, 0x3000, 0x4000)},
         7,
         {{0x1000, 4095}}},
        {"entry only", 0x401800, {kInterpreter, kCode}, 1, {{0x1800, 4095}}},
        {"segment start only", 0x401800, {kCode}, 2, {{0x1000, 4095}}},
        {"header first",
         0x401800,
         {kInterpreter, kCode},
         15,
         {{0, 64}, {0x200, 28}, {0x1000, 2047}, {0x1800, 2047}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is rebuilt and written over the same file name.
        const Bytes image = buildElf(c.entry, c.segments, 0x5000);
        const std::string path = writeImage(dir, "elf", image);
        const Bytes expected = slices(image, c.expected);

        Bytes fromFile;
        const Result read = ElfProbe::readSample(path, 4095, c.options, nullptr, 0, fromFile);
        EXPECT_EQ(read.code, 0);
        EXPECT_EQ(fromFile, expected);

        Bytes fromHead;
        // Handing the reader the image's first 64 bytes must give the same sample as letting it
        // read the header from the file.
        ASSERT_EQ(ElfProbe::readSample(path, 4095, c.options, image.data(), 64, fromHead).code, 0);
        EXPECT_EQ(fromHead, expected);
    }
}

TEST(ElfProbe, ProgramHeaderTableCutShortReadsAsEmptyEntries) {
    // Three entries announced, the file ends after the first.
    const std::size_t size = 0x5000;
    // A phoff of 0x5000 − 56 leaves room for exactly one of the three announced entries. The
    // missing two read as empty, so the sample is the static executable's.
    const Bytes image = buildElf(0x401800, {kCode}, size, size - 56, 3);
    TempDir dir;
    Bytes sample;
    EXPECT_EQ(ElfProbe::readSample(writeImage(dir, "cut", image), 4095, 7, nullptr, 0, sample).code,
              0);
    EXPECT_EQ(sample, slices(image, {{0x1000, 2047}, {0x1800, 2047}}));
}

// Each header field has an accepted range with both ends allowed: e_phnum 1 to 40, e_phentsize 56
// to 64, and e_ehsize 64 to 128. A header outside any range makes readSample return 22.
TEST(ElfProbe, HeaderLimitsAreInclusive) {
    struct Case {
        std::size_t offset;
        uint16_t value;
        bool sane;
    } cases[] = {
        {56, 0, false},  {56, 1, true},  {56, 40, true},  {56, 41, false},
        {54, 55, false}, {54, 56, true}, {54, 64, true},  {54, 65, false},
        {52, 63, false}, {52, 64, true}, {52, 128, true}, {52, 129, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Bytes image = buildElf(0x401800, {kCode}, 0x5000);
        put<uint16_t>(image, c.offset, c.value);
        EXPECT_EQ(ElfProbe::isHeaderSane(image.data()), c.sane) << c.offset << " " << c.value;
        if (!c.sane) {
            Bytes sample;
            EXPECT_EQ(
                ElfProbe::readSample(writeImage(dir, "h", image), 4095, 7, nullptr, 0, sample).code,
                22);
        }
    }
}

TEST(ElfProbe, FailuresCarryTheirCodes) {
    TempDir dir;
    const Bytes dataOnly = buildElf(0x400100, {kHeaders, kCode}, 0x5000);
    // kCode.vaddr + memsz = 0x404000 is one past the segment's last byte, so the executable range
    // excludes its end. Entry 0x400100 lies only in the read-only segment.
    const Bytes entryAtCodeEnd = buildElf(kCode.vaddr + kCode.memsz, {kHeaders, kCode}, 0x5000);
    const std::string text(200, 'T');
    const std::string fifo = (dir / "fifo").string();
    // The fifo is expected to be refused with the same code as a missing file, rather than read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        int code;
    } cases[] = {
        {"entry outside executable segments", writeImage(dir, "data", dataOnly), 126},
        {"entry just past the code segment", writeImage(dir, "end", entryAtCodeEnd), 126},
        {"not an ELF file", writeImage(dir, "text", Bytes(text.begin(), text.end())), 22},
        {"shorter than a header",
         writeImage(dir, "short", Bytes(dataOnly.begin(), dataOnly.begin() + 40)), 22},
        {"missing", (dir / "missing").string(), 2},
        {"fifo", fifo, 2},
    };
    for (const Case& c : cases) {
        Bytes sample;
        EXPECT_EQ(ElfProbe::readSample(c.path, 4095, 7, nullptr, 0, sample).code, c.code) << c.name;
    }
}

// Relies on the host's /bin/true using that x86-64 interpreter path. A three-byte head is too
// short to be recognised, and a script's `#!` is not ELF.
TEST(ElfProbe, RealExecutableYieldsItsInterpreterAndCode) {
    uint8_t head[64] = {};
    std::ifstream("/bin/true", std::ios::binary).read(reinterpret_cast<char*>(head), sizeof(head));
    ASSERT_TRUE(ElfProbe::isElf(head, sizeof(head)));
    EXPECT_FALSE(ElfProbe::isElf(head, 3));
    const uint8_t notElf[] = {'#', '!', '/', 'b'};
    EXPECT_FALSE(ElfProbe::isElf(notElf, sizeof(notElf)));

    Bytes sample;
    ASSERT_EQ(ElfProbe::readSample("/bin/true", 4000, 7, head, sizeof(head), sample).code, 0);
    const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
    ASSERT_GT(sample.size(), interpreter.size());
    EXPECT_EQ(std::string(sample.begin(), sample.begin() + interpreter.size()), interpreter);
    // The length of 4000 bounds the code, and the interpreter path adds at most its 128-byte cap.
    EXPECT_LE(sample.size(), 4000u + 128u);
}

}  // namespace
