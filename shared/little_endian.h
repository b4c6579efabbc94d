/*
 * Each function touches exactly 2, 4 or 8 bytes from the pointer on and checks no bounds, so the
 * caller supplies that room; load64 joins two load32 reads, the low half first.
 */
#pragma once

#include <cstdint>

// Byte-wise little-endian stores and loads, independent of the host's byte order and alignment.
namespace LittleEndian {

inline void store16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void store32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint16_t load16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

inline uint32_t load32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

inline uint64_t load64(const uint8_t* in) {
    return static_cast<uint64_t>(load32(in)) | (static_cast<uint64_t>(load32(in + 4)) << 32);
}

}  // namespace LittleEndian
