/*
 * Checks the two 8-byte prefixes against hand-written bytes. Each stores the length in bytes 0–3
 * and the type in bytes 4–5, both little-endian, then two fixed bytes: 1 and 0 for an item frame
 * (version, flags), 2 and 3 for a bundle file. Each parse reads every field back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pipeline/bundle/bundle_file_prefix.h"
#include "records/wire_kinds.h"
#include "schemas/frame_prefix.h"

namespace {

using Bytes = std::array<uint8_t, 8>;

// One length and type with the exact bytes each prefix must take; 300 is 0x012C, so its frame
// starts 0x2C, 0x01, 0, 0.
struct PrefixCase {
    uint32_t length;
    uint16_t type;
    Bytes frame;   // FramePrefix of (length, type)
    Bytes bundle;  // BundleFilePrefix of (length, type)
};

const PrefixCase kPrefixCases[] = {
    {300,
     Wire::RecordKind::kFileMod,
     {0x2C, 0x01, 0, 0, 0x05, 0, 0x01, 0},
     {0x2C, 0x01, 0, 0, 0x05, 0, 0x02, 0x03}},
    {4096,
     Wire::BundleType::kStatus,
     {0, 0x10, 0, 0, 0x11, 0, 0x01, 0},
     {0, 0x10, 0, 0, 0x11, 0, 0x02, 0x03}},
    {0, 0, {0, 0, 0, 0, 0, 0, 0x01, 0}, {0, 0, 0, 0, 0, 0, 0x02, 0x03}},
    {0x12345678,
     0xABCD,
     {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x01, 0},
     {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x02, 0x03}},
    {0xFFFFFFFF,
     0xFFFF,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0},
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x03}},
};

TEST(BundleFraming, PrefixesAreLittleEndianWithFixedMarkerBytes) {
    for (const PrefixCase& c : kPrefixCases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(FramePrefix::make(c.length, c.type), c.frame);
        EXPECT_EQ(BundleFilePrefix::make(c.length, c.type), c.bundle);

        // The layout is that of one little-endian 64-bit value.
        uint64_t asValue = 0;
        // Folds the bytes from the last to the first, so byte 0 ends up lowest, as a little-endian
        // read would.
        for (int i = 7; i >= 0; --i) {
            asValue = (asValue << 8) | c.frame[i];
        }
        // The version 1 in byte 6 adds 1 << 48, while the flags byte 7 stays 0.
        EXPECT_EQ(asValue, uint64_t{c.length} + (uint64_t{c.type} << 32) + (uint64_t{1} << 48));
    }
}

TEST(BundleFraming, ParseReadsBackEveryField) {
    for (const PrefixCase& c : kPrefixCases) {
        const FramePrefix frame = FramePrefix::parse(c.frame.data());
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.type, c.type);
        EXPECT_EQ(frame.version, 1);
        EXPECT_EQ(frame.flags, 0);

        const BundleFilePrefix bundle = BundleFilePrefix::parse(c.bundle.data());
        EXPECT_EQ(bundle.length, c.length);
        EXPECT_EQ(bundle.bundleType, c.type);
        EXPECT_EQ(bundle.marker0, 2);
        EXPECT_EQ(bundle.marker1, 3);
    }
}

}  // namespace
