#pragma once

// Decodes the bundle files that the agent left in a directory (its telemetry cache) into parsed
// telem messages, checking every file on the way: prefix, LZ4 frame, items and the count in the
// name. A file that does not check out, or an item that does not parse, fails the running test.

#include <google/protobuf/message.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

struct DecodedItem {
    uint16_t kind = 0;
    std::shared_ptr<google::protobuf::Message> message;  // null for a kind without a message
};

struct DecodedBundle {
    std::filesystem::path path;
    uint16_t bundleType = 0;
    std::vector<DecodedItem> items;
};

// Every finished bundle (name ending ".dat") in the directory, in the order they were created
// (the test service's kept bundles: in the order they arrived). Files still open (".dat_") are
// left out.
std::vector<DecodedBundle> decodeBundleDirectory(const std::filesystem::path& directory);

// Decodes one bundle file; an empty bundle (no items) when it does not check out.
DecodedBundle decodeBundleFile(const std::filesystem::path& path);

// The messages of one kind across the bundles, in order, as their concrete type.
template <typename Message>
std::vector<Message> messagesOfKind(const std::vector<DecodedBundle>& bundles, uint16_t kind) {
    std::vector<Message> found;
    for (const DecodedBundle& bundle : bundles) {
        for (const DecodedItem& item : bundle.items) {
            if (item.kind == kind && item.message) {
                found.push_back(static_cast<const Message&>(*item.message));
            }
        }
    }
    return found;
}

// The number of items across the bundles.
std::size_t itemCount(const std::vector<DecodedBundle>& bundles);

}  // namespace TestSupport
