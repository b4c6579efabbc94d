/*
 * Turns the bytes of a bundle file back into its items, either strictly or as a salvage. decode
 * checks the 8-byte prefix, passes the rest to decompressFrame, cuts the content into items with
 * splitItems and ends with checkKinds; readFile adds the count from the final name. recoverItems
 * instead runs a possibly cut frame through decompressWhatIsWhole and keeps items up to the first
 * bad or cut one. Both paths read the same per-item FramePrefix framing.
 */
#include "pipeline/bundle/bundle_reader.h"

#include <lz4frame.h>

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pipeline/bundle/bundle_file_prefix.h"
#include "records/wire_kinds.h"
#include "schemas/frame_prefix.h"
#include "telemetry/telemetry.pb.h"

namespace {

// Magic number, FLG (version 1, independent blocks, no checksums, no content size), BD (256 KB
// blocks) and the header checksum.
constexpr std::array<uint8_t, 7> kFrameHeader{0x04, 0x22, 0x4D, 0x18, 0x60, 0x50, 0xFB};
// The most items a telemetry bundle may hold; checkKinds rejects more.
constexpr std::size_t kMaxTelemetryItems = 5000;

Result failure(std::string message) { return Result(-1, std::move(message)); }

// Decodes the blocks of a frame that may have been cut anywhere: `out` receives the content of the
// complete blocks up to the first damage. True when the frame was ended.
bool decompressWhatIsWhole(std::string_view frame, std::string& out) {
    if (frame.size() < kFrameHeader.size() ||
        std::memcmp(frame.data(), kFrameHeader.data(), kFrameHeader.size()) != 0) {
        return false;
    }
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        return false;
    }
    // 1 << 18 is 256 KiB, the block size the header declares, so one call can release a whole
    // block.
    std::string buffer(1 << 18, '\0');
    std::size_t consumed = 0;
    bool ended = false;
    while (consumed < frame.size()) {
        std::size_t outSize = buffer.size();
        std::size_t inSize = frame.size() - consumed;
        const std::size_t hint = LZ4F_decompress(context, buffer.data(), &outSize,
                                                 frame.data() + consumed, &inSize, nullptr);
        if (LZ4F_isError(hint)) {
            break;
        }
        consumed += inSize;
        out.append(buffer.data(), outSize);
        if (hint == 0) {
            ended = true;
            break;
        }
        // No input taken and nothing produced means the frame stops here; without this test the
        // loop would call the decompressor again and again on the same spot.
        if (inSize == 0 && outSize == 0) {
            break;
        }
    }
    LZ4F_freeDecompressionContext(context);
    return ended;
}

Result decompressFrame(std::string_view frame, std::string& out) {
    if (frame.size() < kFrameHeader.size() ||
        std::memcmp(frame.data(), kFrameHeader.data(), kFrameHeader.size()) != 0) {
        return failure("not an LZ4 frame with the bundle settings");
    }
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        return failure("no LZ4 decompression context");
    }
    std::string buffer(1 << 18, '\0');
    std::size_t consumed = 0;
    std::size_t hint = 1;
    Result result;
    while (hint != 0) {
        std::size_t outSize = buffer.size();
        std::size_t inSize = frame.size() - consumed;
        hint = LZ4F_decompress(context, buffer.data(), &outSize, frame.data() + consumed, &inSize,
                               nullptr);
        if (LZ4F_isError(hint)) {
            result = failure(std::string("LZ4 frame: ") + LZ4F_getErrorName(hint));
            break;
        }
        consumed += inSize;
        out.append(buffer.data(), outSize);
        // Once the input runs out before the end mark, the decompressor neither takes nor gives
        // bytes; stopping here turns a truncated file into an error instead of an endless loop.
        if (hint != 0 && inSize == 0 && outSize == 0) {
            result = failure("LZ4 frame ends early");
            break;
        }
    }
    LZ4F_freeDecompressionContext(context);
    // A frame that ended cleanly must also use up the file: a 103-byte frame region whose end mark
    // comes after 100 bytes fails here.
    if (result.ok() && consumed != frame.size()) {
        result = failure("bytes after the end of the LZ4 frame");
    }
    return result;
}

// Each item is a FramePrefix followed by prefix.length bytes; empty content gives no items and
// success, which checkKinds then rejects.
Result splitItems(std::string_view content, std::vector<BundleItem>& items) {
    std::size_t offset = 0;
    while (offset < content.size()) {
        if (content.size() - offset < FramePrefix::kSize) {
            return failure("item prefix cut short at offset " + std::to_string(offset));
        }
        const FramePrefix prefix =
            FramePrefix::parse(reinterpret_cast<const uint8_t*>(content.data() + offset));
        if (prefix.version != FramePrefix::kVersion || prefix.flags != 0) {
            return failure("bad item prefix at offset " + std::to_string(offset));
        }
        offset += FramePrefix::kSize;
        // Checked against what remains after the prefix instead of adding to offset, so a huge
        // length cannot overflow: 50 bytes left and a length of 60 fails.
        if (prefix.length > content.size() - offset) {
            return failure("item of " + std::to_string(prefix.length) +
                           " bytes runs past the end at offset " + std::to_string(offset));
        }
        items.push_back(
            BundleItem{prefix.type, std::string(content.substr(offset, prefix.length))});
        offset += prefix.length;
    }
    return {};
}

// Keeps the writer's mixing rule: a status bundle holds exactly one status item, a telemetry
// bundle 1 to kMaxTelemetryItems items, none of a status kind.
Result checkKinds(const BundleContents& bundle) {
    const auto isStatus = [](const BundleItem& item) {
        return BundleFilePrefix::isStatusKind(item.type);
    };
    if (bundle.bundleType == BundleFilePrefix::kStatusBundle) {
        if (bundle.items.size() != 1 || !isStatus(bundle.items.front())) {
            return failure("a status bundle must hold exactly one status item");
        }
        return {};
    }
    if (bundle.items.empty() || bundle.items.size() > kMaxTelemetryItems) {
        return failure("telemetry bundle with " + std::to_string(bundle.items.size()) + " items");
    }
    for (const BundleItem& item : bundle.items) {
        if (isStatus(item)) {
            return failure("status item of kind " + std::to_string(item.type) +
                           " in a telemetry bundle");
        }
    }
    return {};
}

}  // namespace

namespace BundleReader {

// Each check stops at the first problem, so out holds only what was decoded up to it: no bundle
// type before the type check passes, and whichever items splitItems had taken before a bad one.
Result decode(std::string_view fileBytes, BundleContents& out) {
    out = BundleContents{};
    if (fileBytes.size() < BundleFilePrefix::kSize) {
        return failure("shorter than the file prefix");
    }
    const BundleFilePrefix prefix =
        BundleFilePrefix::parse(reinterpret_cast<const uint8_t*>(fileBytes.data()));
    if (prefix.marker0 != 2 || prefix.marker1 != 3) {
        return failure("bad file prefix");
    }
    // fileBytes is at least kSize long here, so the subtraction cannot wrap; a 108-byte file needs
    // a prefix length of 100.
    if (prefix.length != fileBytes.size() - BundleFilePrefix::kSize) {
        return failure("prefix length " + std::to_string(prefix.length) + ", frame " +
                       std::to_string(fileBytes.size() - BundleFilePrefix::kSize) + " bytes");
    }
    if (prefix.bundleType != BundleFilePrefix::kTelemetryBundle &&
        prefix.bundleType != BundleFilePrefix::kStatusBundle) {
        return failure("unknown bundle type " + std::to_string(prefix.bundleType));
    }
    out.bundleType = prefix.bundleType;

    std::string content;
    Result result = decompressFrame(fileBytes.substr(BundleFilePrefix::kSize), content);
    if (!result.ok()) {
        return result;
    }
    result = splitItems(content, out.items);
    if (!result.ok()) {
        return result;
    }
    return checkKinds(out);
}

Result recoverItems(std::string_view fileBytes, std::vector<BundleItem>& items) {
    items.clear();
    if (fileBytes.size() < BundleFilePrefix::kSize) {
        return failure("shorter than the file prefix");
    }
    std::string content;
    const bool ended = decompressWhatIsWhole(fileBytes.substr(BundleFilePrefix::kSize), content);
    std::size_t offset = 0;
    // offset only moves over prefixes and lengths checked below, so it never passes content.size()
    // and this subtraction cannot wrap.
    while (content.size() - offset >= FramePrefix::kSize) {
        const FramePrefix prefix =
            FramePrefix::parse(reinterpret_cast<const uint8_t*>(content.data() + offset));
        // The first bad prefix or cut item ends the scan quietly: 30 content bytes holding one
        // whole 20-byte item (prefix included) and a cut second one leave offset at 20 and report
        // 10 bytes left out.
        if (prefix.version != FramePrefix::kVersion || prefix.flags != 0 ||
            prefix.length > content.size() - offset - FramePrefix::kSize) {
            break;
        }
        items.push_back(BundleItem{
            prefix.type, std::string(content.data() + offset + FramePrefix::kSize, prefix.length)});
        offset += FramePrefix::kSize + prefix.length;
    }
    // Success needs both an ended frame and every content byte taken; items keeps what was found
    // either way.
    if (!ended || offset != content.size()) {
        return failure(std::to_string(content.size() - offset) + " content bytes left out" +
                       (ended ? "" : ", frame not ended"));
    }
    return {};
}

// The name's count is filled in even when decoding fails, but it is compared only for a file that
// decoded cleanly.
Result readFile(const std::string& path, BundleContents& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out = BundleContents{};
        return failure("cannot read " + path);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const Result result = decode(bytes.str(), out);
    out.countInName = countInName(path);
    if (!result.ok()) {
        return result;
    }
    if (out.countInName && *out.countInName != out.items.size()) {
        return failure("name says " + std::to_string(*out.countInName) + " items, file holds " +
                       std::to_string(out.items.size()));
    }
    return {};
}

// Takes the digits between the last underscore and ".dat": "AT12_7.dat" gives 7, while
// "AT12_.dat", "AT12.dat" and "AT12_7a.dat" give none.
std::optional<uint64_t> countInName(std::string_view path) {
    constexpr std::string_view kFinalSuffix = ".dat";
    if (path.size() <= kFinalSuffix.size() ||
        path.substr(path.size() - kFinalSuffix.size()) != kFinalSuffix) {
        return std::nullopt;
    }
    const std::string_view stem = path.substr(0, path.size() - kFinalSuffix.size());
    const std::size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos || underscore + 1 == stem.size()) {
        return std::nullopt;
    }
    uint64_t count = 0;
    for (const char c : stem.substr(underscore + 1)) {
        // Before each digit the count must be at most UINT64_MAX / 10 - 9, so count * 10 + 9 still
        // fits; a longer number gives none instead of wrapping.
        if (!std::isdigit(static_cast<unsigned char>(c)) || count > UINT64_MAX / 10 - 9) {
            return std::nullopt;
        }
        count = count * 10 + static_cast<uint64_t>(c - '0');
    }
    return count;
}

// Maps an item's type number to an empty message of the matching telem class, status kinds
// included; any other number gives null.
std::unique_ptr<google::protobuf::Message> newMessageForType(uint16_t type) {
    switch (type) {
        case Wire::RecordKind::kProcess: return std::make_unique<telem::ProcessEvent>();
        case Wire::RecordKind::kNetflow: return std::make_unique<telem::NetflowReport>();
        case Wire::RecordKind::kAuth: return std::make_unique<telem::AuthEvent>();
        case Wire::RecordKind::kFileMod: return std::make_unique<telem::FileModEvent>();
        case Wire::RecordKind::kLogMessage: return std::make_unique<telem::LogMessage>();
        case Wire::RecordKind::kPtrace: return std::make_unique<telem::PTraceEvent>();
        case Wire::RecordKind::kIsolationStatus:
            return std::make_unique<telem::IsolationStatusEvent>();
        case Wire::RecordKind::kUpgradeStatus: return std::make_unique<telem::UpgradeStatusEvent>();
        case Wire::RecordKind::kNetSniff: return std::make_unique<telem::NetSniffEvent>();
        case Wire::RecordKind::kVolumeActivity:
            return std::make_unique<telem::VolumeActivityEvent>();
        case Wire::RecordKind::kFileUploadStatus:
            return std::make_unique<telem::FileUploadStatusEvent>();
        case Wire::RecordKind::kAgentStatsEvent: return std::make_unique<telem::AgentStatsEvent>();
        default: return nullptr;
    }
}

}  // namespace BundleReader
