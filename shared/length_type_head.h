#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/little_endian.h"

// The 8-byte head that bundle files, bundle items and channel frames share: a length as unsigned
// 32-bit little-endian, a type as unsigned 16-bit little-endian, then two single bytes whose
// meaning each user of the head gives (a version and flags, or two fixed markers).
namespace LengthTypeHead {

inline constexpr std::size_t kSize = 8;

// Writes the head to `out`, which must have room for kSize bytes.
inline void store(uint8_t* out, uint32_t length, uint16_t type, uint8_t byte6, uint8_t byte7) {
    LittleEndian::store32(out, length);
    LittleEndian::store16(out + 4, type);
    out[6] = byte6;
    out[7] = byte7;
}

// Reads the fields of the kSize bytes at `in`.
inline void load(const uint8_t* in, uint32_t& length, uint16_t& type, uint8_t& byte6,
                 uint8_t& byte7) {
    length = LittleEndian::load32(in);
    type = LittleEndian::load16(in + 4);
    byte6 = in[6];
    byte7 = in[7];
}

}  // namespace LengthTypeHead
