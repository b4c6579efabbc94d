/*
 * Builds and reads the 8-byte bundle file prefix by handing its four fields to LengthTypeHead,
 * whose store and load decide the byte layout.
 */
#include "pipeline/bundle/bundle_file_prefix.h"

#include "shared/length_type_head.h"

// writeTo and parse hand exactly kSize bytes to LengthTypeHead, so the two sizes must match.
static_assert(BundleFilePrefix::kSize == LengthTypeHead::kSize);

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
    LengthTypeHead::store(out, length, bundleType, marker0, marker1);
}

BundleFilePrefix BundleFilePrefix::parse(const uint8_t* bytes) {
    BundleFilePrefix prefix;
    LengthTypeHead::load(bytes, prefix.length, prefix.bundleType, prefix.marker0, prefix.marker1);
    return prefix;
}
