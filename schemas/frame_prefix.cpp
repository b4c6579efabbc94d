#include "schemas/frame_prefix.h"

#include "shared/little_endian.h"

std::array<uint8_t, FramePrefix::kSize> FramePrefix::make(uint32_t length, uint16_t type) {
    std::array<uint8_t, kSize> bytes{};
    FramePrefix prefix;
    prefix.length = length;
    prefix.type = type;
    prefix.writeTo(bytes.data());
    return bytes;
}

void FramePrefix::writeTo(uint8_t* out) const {
    LittleEndian::store32(out, length);
    LittleEndian::store16(out + 4, type);
    out[6] = version;
    out[7] = flags;
}

FramePrefix FramePrefix::parse(const uint8_t* bytes) {
    FramePrefix prefix;
    prefix.length = LittleEndian::load32(bytes);
    prefix.type = LittleEndian::load16(bytes + 4);
    prefix.version = bytes[6];
    prefix.flags = bytes[7];
    return prefix;
}
