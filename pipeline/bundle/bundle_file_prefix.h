#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "records/wire_kinds.h"

// The 8-byte head of a bundle file: the length of the LZ4 frame that follows (file size minus 8)
// as unsigned 32-bit little-endian, the bundle type as unsigned 16-bit little-endian, then the
// bytes 2 and 3.
struct BundleFilePrefix {
    static constexpr std::size_t kSize = 8;
    static constexpr uint16_t kTelemetryBundle = Wire::BundleType::kTelemetry;
    static constexpr uint16_t kStatusBundle = Wire::BundleType::kStatus;

    // The item kinds that travel alone in a status bundle.
    static constexpr bool isStatusKind(int32_t kind) {
        return kind == Wire::RecordKind::kIsolationStatus ||
               kind == Wire::RecordKind::kUpgradeStatus;
    }

    uint32_t length = 0;
    uint16_t bundleType = kTelemetryBundle;
    uint8_t marker0 = 2;
    uint8_t marker1 = 3;

    // The prefix of a bundle whose frame is `length` bytes long.
    static std::array<uint8_t, kSize> make(uint32_t length, uint16_t bundleType);

    void writeTo(uint8_t* out) const;

    // Reads the fields from 8 bytes; the caller checks the two marker bytes.
    static BundleFilePrefix parse(const uint8_t* bytes);
};
