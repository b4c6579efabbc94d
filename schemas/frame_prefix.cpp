/*
 * Builds, writes and reads the frame head through LengthTypeHead, which lays out length, type,
 * version and flags.
 */
#include "schemas/frame_prefix.h"

#include "shared/length_type_head.h"

// Ties both sizes at build time, so kSize buffers match what LengthTypeHead stores and loads.
static_assert(FramePrefix::kSize == LengthTypeHead::kSize);

std::array<uint8_t, FramePrefix::kSize> FramePrefix::make(uint32_t length, uint16_t type) {
    std::array<uint8_t, kSize> bytes{};
    // make always stamps kVersion and flag 0; writeTo writes whatever the fields hold.
    LengthTypeHead::store(bytes.data(), length, type, kVersion, 0);
    return bytes;
}

void FramePrefix::writeTo(uint8_t* out) const {
    LengthTypeHead::store(out, length, type, version, flags);
}

FramePrefix FramePrefix::parse(const uint8_t* bytes) {
    FramePrefix prefix;
    LengthTypeHead::load(bytes, prefix.length, prefix.type, prefix.version, prefix.flags);
    return prefix;
}
