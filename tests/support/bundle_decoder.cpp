/*
 * Reads bundle files with BundleReader and parses each item into the protobuf type that
 * BundleReader gives for its kind. Problems are reported as non-fatal gtest failures, so a test
 * goes on with whatever did decode. decodeBundleDirectory lists the .dat files, orders them by the
 * number in their names and decodes each in turn; itemCount adds up the results.
 */
#include "tests/support/bundle_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "pipeline/bundle/bundle_reader.h"

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

// The creation stamp of an agent's bundle name "AT<seconds><milliseconds>_<count>.dat", or the
// arrival number of a bundle the test service kept, "<arrival>-seq<number>.dat" (the sequence
// numbers of two agent runs overlap).
uint64_t nameStamp(const fs::path& path) {
    const std::string name = path.filename().string();
    uint64_t stamp = 0;
    // Skips a leading AT and reads the digits that follow, up to the first non-digit:
    // AT123456_5.dat gives 123456 and 12-seq7.dat gives 12; a name with no leading digits gives 0.
    for (std::size_t i = name.rfind("AT", 0) == 0 ? 2 : 0;
         i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        stamp = stamp * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return stamp;
}

}  // namespace

DecodedBundle decodeBundleFile(const fs::path& path) {
    DecodedBundle decoded;
    decoded.path = path;
    BundleContents contents;
    const Result result = BundleReader::readFile(path.string(), contents);
    if (!result.ok()) {
        ADD_FAILURE() << path << ": " << result.message;
        // A file that fails to read gives only its path, bundleType 0 and no items.
        return decoded;
    }
    decoded.bundleType = contents.bundleType;
    for (const BundleItem& item : contents.items) {
        DecodedItem out;
        out.kind = item.type;
        std::unique_ptr<google::protobuf::Message> message =
            BundleReader::newMessageForType(item.type);
        if (!message) {
            ADD_FAILURE() << path << ": item of unknown kind " << item.type;
        } else if (!message->ParseFromString(item.bytes)) {
            ADD_FAILURE() << path << ": item of kind " << item.type << " does not parse";
        } else {
            out.message = std::move(message);
        }
        // An item that fails to parse is still added, with a null message, so the item count
        // matches the file.
        decoded.items.push_back(std::move(out));
    }
    return decoded;
}

std::vector<DecodedBundle> decodeBundleDirectory(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    // An unreadable directory, or an error partway through the listing, quietly ends the scan with
    // the files found so far.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".dat") {
            files.push_back(it->path());
        }
    }
    // std::sort is not stable, so files with equal stamps come out in no set order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return nameStamp(a) < nameStamp(b); });
    std::vector<DecodedBundle> bundles;
    for (const fs::path& file : files) {
        bundles.push_back(decodeBundleFile(file));
    }
    return bundles;
}

std::size_t itemCount(const std::vector<DecodedBundle>& bundles) {
    std::size_t count = 0;
    for (const DecodedBundle& bundle : bundles) {
        count += bundle.items.size();
    }
    return count;
}

}  // namespace TestSupport
