/*
 * Lists a directory's entry names with the non-throwing iterator, keeping those read before any
 * error, and sorts them so comparisons ignore the filesystem's order.
 */
#include "tests/support/directory_listing.h"

#include <algorithm>
#include <system_error>

namespace TestSupport {

std::vector<std::string> sortedEntryNames(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace TestSupport
