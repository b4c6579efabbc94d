// ombrel-bundle-dump <bundle file>...
// Checks each bundle file and prints its items as protobuf text. Exit status 0 when every file
// checked out, 1 otherwise, 2 on wrong usage.

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pipeline/bundle/bundle_reader.h"

namespace {

// Prints the file header even when reading failed, then every item the reader left in the bundle.
// Returns false when the read failed or any item has an unknown kind or does not parse.
bool dumpFile(const std::string& path) {
    BundleContents bundle;
    const Result result = BundleReader::readFile(path, bundle);
    std::printf("%s: bundle type %u, %zu items\n", path.c_str(), unsigned{bundle.bundleType},
                bundle.items.size());
    bool ok = result.ok();
    std::size_t index = 0;
    for (const BundleItem& item : bundle.items) {
        ++index;
        std::unique_ptr<google::protobuf::Message> message =
            BundleReader::newMessageForType(item.type);
        // An unknown kind marks the file as failed but lets the remaining items print.
        if (!message) {
            std::printf("item %zu: kind %u, %zu bytes (unknown kind)\n", index, unsigned{item.type},
                        item.bytes.size());
            ok = false;
            continue;
        }
        std::printf("item %zu: kind %u %s, %zu bytes\n", index, unsigned{item.type},
                    message->GetTypeName().c_str(), item.bytes.size());
        if (!message->ParseFromString(item.bytes)) {
            std::printf("  (does not parse)\n");
            ok = false;
            continue;
        }
        std::string text;
        google::protobuf::TextFormat::PrintToString(*message, &text);
        std::fputs(text.c_str(), stdout);
    }
    // The reader's error goes to stderr after the items, so stdout keeps only item lines and
    // protobuf text.
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), result.message.c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <bundle file>...\n", argv[0]);
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        // dumpFile comes first in the expression so that every file is dumped even after one has
        // failed.
        ok = dumpFile(argv[i]) && ok;
    }
    return ok ? 0 : 1;
}
