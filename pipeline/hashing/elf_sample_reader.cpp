/*
 * Reads a sample of an ELF64 little-endian executable: bytes of the executable load segment that
 * holds the entry point, optionally the header, and up to 128 bytes of any interpreter segment.
 * These are appended to out in program-header order. readSample by path opens the file and hands
 * its descriptor on. The descriptor form checks the header, reads the whole program header table,
 * walks its entries and reads each piece through readSegment. Failures carry a code and an empty
 * text.
 */
#include "pipeline/hashing/elf_sample_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "pipeline/hashing/regular_file.h"
#include "shared/file_utils.h"
#include "shared/little_endian.h"

namespace {

constexpr uint32_t kLoadSegment = 1;
constexpr uint32_t kInterpreterSegment = 3;
constexpr uint32_t kExecutableFlag = 1;
constexpr uint64_t kMaxInterpreterBytes = 128;
constexpr int kNotFound = 126;
constexpr int kBadHeader = 22;

Result failure(int code) { return Result(code, ""); }

// Field offsets of an ELF64 program header: type 0, flags 4, offset 8, vaddr 16, filesz 32, memsz
// 40.
ElfProbe::ProgramHeader parseProgramHeader(const uint8_t* entry) {
    ElfProbe::ProgramHeader header;
    header.type = LittleEndian::load32(entry);
    header.flags = LittleEndian::load32(entry + 4);
    header.offset = LittleEndian::load64(entry + 8);
    header.vaddr = LittleEndian::load64(entry + 16);
    header.filesz = LittleEndian::load64(entry + 32);
    header.memsz = LittleEndian::load64(entry + 40);
    return header;
}

}  // namespace

namespace ElfProbe {

bool isElf(const uint8_t* bytes, std::size_t length) {
    return bytes != nullptr && length > 3 && bytes[0] == 0x7F && bytes[1] == 'E' &&
           bytes[2] == 'L' && bytes[3] == 'F';
}

// These bounds keep later reads in range: an entry of at least 56 bytes holds the 48 bytes parsed,
// and the table is at most 64 × 40 = 2560 bytes.
bool isHeaderSane(const uint8_t* header) {
    const uint16_t ehsize = LittleEndian::load16(header + 52);
    const uint16_t phentsize = LittleEndian::load16(header + 54);
    const uint16_t phnum = LittleEndian::load16(header + 56);
    return ehsize >= 64 && ehsize <= 128 && phentsize >= 56 && phentsize <= 64 && phnum >= 1 &&
           phnum <= 40;
}

Result readSample(const std::string& path, uint64_t length, int32_t options, const uint8_t* head,
                  std::size_t headLength, std::vector<uint8_t>& out) {
    const RegularFile file(path);
    if (!file.isOpen()) {
        return failure(2);
    }
    return readSample(file.fd(), length, options, head, headLength, out);
}

Result readSample(int fd, uint64_t length, int32_t options, const uint8_t* head,
                  std::size_t headLength, std::vector<uint8_t>& out) {
    // With options 0, the header is not copied; it is copied only when asked for.
    if (options == 0) {
        options = ELF_SAMPLE_ENTRY | ELF_SAMPLE_SEGMENT_START | ELF_SAMPLE_INTERP;
    }
    uint8_t header[kHeaderSize] = {};
    // A header the caller already read is reused when it is complete; otherwise it is read from
    // offset 0, and a short read counts as a bad header.
    if (head != nullptr && headLength >= kHeaderSize) {
        std::memcpy(header, head, kHeaderSize);
    } else {
        const ssize_t n = FSUtils::readFileAt(fd, header, kHeaderSize, 0);
        if (n < 0) {
            return failure(errno);
        }
        if (static_cast<std::size_t>(n) < kHeaderSize) {
            return failure(kBadHeader);
        }
    }
    // Appended before the sanity check, so out keeps these bytes even when the check fails.
    if (options & ELF_SAMPLE_HEADER) {
        out.insert(out.end(), header, header + kHeaderSize);
    }
    if (!isHeaderSane(header)) {
        return failure(kBadHeader);
    }
    // ELF64 header: entry point at 24, program header table offset at 32.
    const uint64_t entry = LittleEndian::load64(header + 24);
    const uint64_t tableOffset = LittleEndian::load64(header + 32);
    const std::size_t entrySize = LittleEndian::load16(header + 54);
    const std::size_t count = LittleEndian::load16(header + 56);

    // A table cut short by the end of the file reads as zero entries, which are passed over.
    std::vector<uint8_t> table(entrySize * count, 0);
    if (FSUtils::readFileAt(fd, table.data(), table.size(), tableOffset) < 0) {
        return failure(errno);
    }

    const bool fromEntry = options & ELF_SAMPLE_ENTRY;
    const bool fromStart = options & ELF_SAMPLE_SEGMENT_START;
    bool found = false;
    // Interpreter segments are read when asked for, but they never make `found` true.
    for (std::size_t i = 0; i < count; ++i) {
        const ProgramHeader ph = parseProgramHeader(table.data() + i * entrySize);
        if (ph.type == kInterpreterSegment) {
            if (options & ELF_SAMPLE_INTERP) {
                Result r = readSegment(fd, ph, kMaxInterpreterBytes, 0, out);
                if (!r.ok()) {
                    return r;
                }
            }
            continue;
        }
        // Only an executable load segment whose range holds the entry: for vaddr 0x1000, memsz
        // 0x2000 and entry 0x1800, the entry offset is 0x800.
        if (ph.type != kLoadSegment || !(ph.flags & kExecutableFlag) || entry < ph.vaddr ||
            entry - ph.vaddr >= ph.memsz) {
            continue;
        }
        found = true;
        const uint64_t entryOffset = entry - ph.vaddr;
        // Split only when the file part exceeds the sample, the segment is wholly file-backed and
        // the entry is not at its start; otherwise one read takes up to `length` from the segment
        // start.
        const bool split = length < ph.filesz && ph.filesz == ph.memsz && entryOffset != 0;
        if (!split) {
            Result r = readSegment(fd, ph, length, 0, out);
            if (!r.ok()) {
                return r;
            }
            continue;
        }
        // With both flags set, length 4096 gives 2048 bytes from the segment start, then 2048 from
        // the entry offset.
        if (fromStart) {
            Result r = readSegment(fd, ph, fromEntry ? length / 2 : length, 0, out);
            if (!r.ok()) {
                return r;
            }
        }
        if (fromEntry) {
            Result r = readSegment(fd, ph, fromStart ? length / 2 : length, entryOffset, out);
            if (!r.ok()) {
                return r;
            }
        }
    }
    // A missing entry segment fails even when out already holds header or interpreter bytes.
    return found ? Result() : failure(kNotFound);
}

Result readSegment(int fd, const ProgramHeader& header, uint64_t maxLength,
                   uint64_t offsetInSegment, std::vector<uint8_t>& out) {
    // An offset at or past the file-backed part appends nothing and succeeds.
    if (offsetInSegment >= header.filesz) {
        return Result();
    }
    // Keeps offset plus offsetInSegment from wrapping past the largest uint64_t.
    if (header.offset > std::numeric_limits<uint64_t>::max() - offsetInSegment) {
        return failure(EINVAL);
    }
    // out grows zero-filled before the read, so bytes past a read cut short by the end of the file
    // stay zero.
    const uint64_t count = std::min(header.filesz - offsetInSegment, maxLength);
    const std::size_t start = out.size();
    out.resize(start + count, 0);
    if (FSUtils::readFileAt(fd, out.data() + start, count, header.offset + offsetInSegment) < 0) {
        return failure(errno);
    }
    return Result();
}

}  // namespace ElfProbe
