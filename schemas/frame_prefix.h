#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The 8-byte head of every bundle item and of every channel frame: the payload length (prefix
// excluded) as unsigned 32-bit little-endian, the record kind as unsigned 16-bit little-endian,
// then the version byte 1 and the flag byte 0.
struct FramePrefix {
    static constexpr std::size_t kSize = 8;
    static constexpr uint8_t kVersion = 1;

    uint32_t length = 0;
    uint16_t type = 0;
    uint8_t version = kVersion;
    uint8_t flags = 0;

    // The prefix of a payload of `length` bytes of kind `type`.
    static std::array<uint8_t, kSize> make(uint32_t length, uint16_t type);

    // Writes the 8 bytes of this prefix to `out`, which must have room for them.
    void writeTo(uint8_t* out) const;

    // Reads the fields from 8 bytes; the caller checks version and flags.
    static FramePrefix parse(const uint8_t* bytes);
};
