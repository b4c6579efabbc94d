/*
 * Builds bundle bytes in memory. Each item is a serialized telem.LogMessage behind a FramePrefix
 * that gives its size and kind. All items are joined and compressed into one LZ4 frame, and the
 * frame gets a BundleFilePrefix holding its compressed length. bundleMessage puts the channel's
 * bundle header frame, with a CRC-32 of those bytes, in front.
 */
#include "tests/support/bundle_bytes.h"

#include <lz4frame.h>
#include <zlib.h>

#include "comms/channel/frame_codec.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "schemas/frame_prefix.h"
#include "telemetry/telemetry.pb.h"

namespace TestSupport {

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string makeBundleBytes(size_t itemCount, size_t textBytes) {
    std::string items;
    // Seeding from itemCount makes the text fixed: the same itemCount and textBytes always give
    // the same bytes.
    uint64_t seed = itemCount;
    for (size_t i = 0; i < itemCount; ++i) {
        telem::LogMessage message;
        auto* log = message.add_logs();
        // Letters from a fixed pseudo-random sequence: like real records, they compress little.
        std::string text(textBytes, 'a');
        for (size_t j = 0; j < textBytes; ++j) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The state's top six bits (seed >> 58, 0 to 63) index the 64 letters, so the
            // terminating NUL of kLetters is never chosen.
            text[j] = kLetters[seed >> 58];
        }
        log->set_log_message(text);
        // Each item's timestamp is its index, 0 to itemCount - 1.
        log->set_timestamp(static_cast<int64_t>(i));
        const std::string bytes = message.SerializeAsString();
        const auto prefix = FramePrefix::make(static_cast<uint32_t>(bytes.size()),
                                              telem::AgentMessages::LogMessage);
        items.append(prefix.begin(), prefix.end());
        items += bytes;
    }
    // The bundler's frame settings: 256 KB independent blocks, no checksums, no content size.
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.blockSizeID = LZ4F_max256KB;
    preferences.frameInfo.blockMode = LZ4F_blockIndependent;
    // The buffer is sized for the worst case of all the input in one update plus the largest frame
    // header, so no step runs out of room.
    std::string frame(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(items.size(), &preferences), '\0');
    LZ4F_cctx* context = nullptr;
    size_t length = 0;
    if (!LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION))) {
        size_t step = LZ4F_compressBegin(context, frame.data(), frame.size(), &preferences);
        // A failing step resets length to 0 rather than stopping; a failure in the last step, or
        // no context at all, leaves an empty frame behind the prefix.
        length = LZ4F_isError(step) ? 0 : step;
        step = LZ4F_compressUpdate(context, frame.data() + length, frame.size() - length,
                                   items.data(), items.size(), nullptr);
        length = LZ4F_isError(step) ? 0 : length + step;
        step = LZ4F_compressEnd(context, frame.data() + length, frame.size() - length, nullptr);
        length = LZ4F_isError(step) ? 0 : length + step;
        LZ4F_freeCompressionContext(context);
    }
    frame.resize(length);
    const auto prefix = BundleFilePrefix::make(static_cast<uint32_t>(frame.size()),
                                               BundleFilePrefix::kTelemetryBundle);
    return std::string(prefix.begin(), prefix.end()) + frame;
}

std::string bundleMessage(const std::string& bundle, uint32_t itemCount, uint64_t seqnum) {
    // The zlib CRC-32 starts from 0 and covers the whole bundle, prefix included.
    const uint32_t checksum = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bundle.data()), static_cast<uInt>(bundle.size())));
    const std::vector<uint8_t> header =
        Agent::Comms::buildBundleHeaderFrame(itemCount, seqnum, checksum);
    return std::string(header.begin(), header.end()) + bundle;
}

}  // namespace TestSupport
