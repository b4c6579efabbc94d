#pragma once

// The records on the pipe from ombrel-dpi to the agent: the bytes 'D' and 'S', the body length as
// an unsigned 16-bit little-endian number, then the body, one serialized agentdpi.DnsData. Frames
// follow one another with nothing between them. Both programs build and read them through this
// header, so the writer never makes a frame that the reader refuses.

#include <cstddef>
#include <cstdint>
#include <string>

namespace DnsFrame {

constexpr char kMagic0 = 'D';
constexpr char kMagic1 = 'S';
constexpr size_t kHeadSize = 4;
// The reader takes bodies of 1 to kMaxBodySize bytes.
constexpr size_t kMaxBodySize = 8192;
constexpr size_t kMaxFrameSize = kHeadSize + kMaxBodySize;

// Appends the head of a frame whose body is `bodySize` bytes (at most kMaxBodySize) long.
inline void appendHead(std::string& out, size_t bodySize) {
    out.push_back(kMagic0);
    out.push_back(kMagic1);
    out.push_back(static_cast<char>(bodySize & 0xFF));
    out.push_back(static_cast<char>((bodySize >> 8) & 0xFF));
}

// Readings of a head's four bytes.
inline bool hasMagic(const uint8_t* head) { return head[0] == kMagic0 && head[1] == kMagic1; }
inline size_t bodySize(const uint8_t* head) { return size_t{head[2]} | (size_t{head[3]} << 8); }
inline bool bodySizeAccepted(size_t size) { return size >= 1 && size <= kMaxBodySize; }

}  // namespace DnsFrame
