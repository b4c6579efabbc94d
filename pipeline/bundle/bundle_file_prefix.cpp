#include "pipeline/bundle/bundle_file_prefix.h"

#include "shared/little_endian.h"

std::array<uint8_t, BundleFilePrefix::kSize> BundleFilePrefix::make(uint32_t length,
                                                                    uint16_t bundleType) {
    std::array<uint8_t, kSize> bytes{};
    BundleFilePrefix prefix;
    prefix.length = length;
    prefix.bundleType = bundleType;
    prefix.writeTo(bytes.data());
    return bytes;
}

void BundleFilePrefix::writeTo(uint8_t* out) const {
    LittleEndian::store32(out, length);
    LittleEndian::store16(out + 4, bundleType);
    out[6] = marker0;
    out[7] = marker1;
}

BundleFilePrefix BundleFilePrefix::parse(const uint8_t* bytes) {
    BundleFilePrefix prefix;
    prefix.length = LittleEndian::load32(bytes);
    prefix.bundleType = LittleEndian::load16(bytes + 4);
    prefix.marker0 = bytes[6];
    prefix.marker1 = bytes[7];
    return prefix;
}
