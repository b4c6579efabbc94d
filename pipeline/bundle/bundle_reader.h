#pragma once

// Reads bundle files back and checks them: the file prefix, the one LZ4 frame behind it, the
// framed items inside, and the item count in the file's name. The agent itself never reads its
// bundles; this serves tests and people looking into the telemetry cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

struct BundleItem {
    uint16_t type = 0;  // the telem.AgentMessages.Type number of the item's prefix
    std::string bytes;  // one serialized telem message
};

struct BundleContents {
    uint16_t bundleType = 0;  // a Wire::BundleType
    std::vector<BundleItem> items;
    // The count that the file's final name carries; none for a name without one.
    std::optional<uint64_t> countInName;
};

namespace BundleReader {

// Decodes the bytes of a whole bundle file. Code 0 when the prefix, the frame and every item
// check out; -1 with the first problem found otherwise (`out` then holds what was decoded).
Result decode(std::string_view fileBytes, BundleContents& out);

// The whole items of a bundle file whose writer may have stopped at any point: those that the
// complete blocks of its LZ4 frame hold, up to the first damage and without a cut last item, as
// decode() frames them. The file prefix is not looked at. Code 0 when the frame was ended and
// every item was taken; -1 otherwise, with what was left out (`items` then holds what was taken).
Result recoverItems(std::string_view fileBytes, std::vector<BundleItem>& items);

// Reads and decodes a bundle file; a final name ("..._<count>.dat") must carry the item count.
Result readFile(const std::string& path, BundleContents& out);

// The item count in a final bundle name, none for another name.
std::optional<uint64_t> countInName(std::string_view path);

// A new, empty message of the kind that items of this type carry; null for an unknown type.
std::unique_ptr<google::protobuf::Message> newMessageForType(uint16_t type);

}  // namespace BundleReader
