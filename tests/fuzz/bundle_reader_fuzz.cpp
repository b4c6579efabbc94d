// libFuzzer target: any bytes as a bundle file, decoded whole and recovered as an unfinished one.
// A file that decodes whole must give the same items when it is recovered.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pipeline/bundle/bundle_reader.h"
#include "tests/fuzz/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    BundleContents contents;
    const Result decoded = BundleReader::decode(bytes, contents);
    std::vector<BundleItem> recovered;
    (void)BundleReader::recoverItems(bytes, recovered);
    if (decoded.ok()) {
        check(recovered.size() == contents.items.size());
        for (size_t i = 0; i < recovered.size(); ++i) {
            check(recovered[i].type == contents.items[i].type);
            check(recovered[i].bytes == contents.items[i].bytes);
        }
    }
    (void)BundleReader::countInName(bytes);
    return 0;
}
