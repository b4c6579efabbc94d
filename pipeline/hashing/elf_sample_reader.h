#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/result.h"

// Bits of the options of ElfProbe::readSample; 0 stands for the first three together.
enum ElfSampleOptions : int32_t {
    ELF_SAMPLE_ENTRY = 1,          // bytes from the entry point
    ELF_SAMPLE_SEGMENT_START = 2,  // bytes from the start of the entry point's segment
    ELF_SAMPLE_INTERP = 4,         // the interpreter path, at most 128 bytes
    ELF_SAMPLE_HEADER = 8,         // the 64-byte ELF header, first
};

// Takes a small, stable sample of an ELF executable (64-bit little-endian layout) for cheap
// change detection: the interpreter path and bytes of the executable segment that holds the entry
// point. The file is read with plain reads; it is never mapped or executed.
//
// Result codes, all with an empty message: 0 success, 2 the file cannot be opened (or is not a
// regular file), 22 the ELF header is short or outside the limits, 126 no executable loadable
// segment contains the entry point, otherwise the system error number of a failed read.
namespace ElfProbe {

constexpr std::size_t kHeaderSize = 64;

struct ProgramHeader {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

// At least four bytes starting with 0x7F 'E' 'L' 'F'.
bool isElf(const uint8_t* bytes, std::size_t length);

// e_ehsize 64..128, e_phentsize 56..64 and e_phnum 1..40 in the 64 header bytes.
bool isHeaderSane(const uint8_t* header);

// Appends the sample of the file to `out`, at most `length` bytes of code plus the interpreter
// path. The header is taken from `head` when headLength is at least 64, else read from the file.
// Bytes appended before a failure stay in `out`.
Result readSample(const std::string& path, uint64_t length, int32_t options, const uint8_t* head,
                  std::size_t headLength, std::vector<uint8_t>& out);

// The same on a descriptor the caller has opened; reads by position, so the descriptor's offset
// is neither used nor moved.
Result readSample(int fd, uint64_t length, int32_t options, const uint8_t* head,
                  std::size_t headLength, std::vector<uint8_t>& out);

// Appends at most maxLength bytes of the segment from offsetInSegment on; bytes past the end of
// the file read as zeros.
Result readSegment(int fd, const ProgramHeader& header, uint64_t maxLength,
                   uint64_t offsetInSegment, std::vector<uint8_t>& out);

}  // namespace ElfProbe
