/*
 * Counts substring occurrences and regular-expression matches in a string, for tests that compare
 * logs or answers.
 */
#include "tests/support/text_count.h"

#include <iterator>
#include <regex>

namespace TestSupport {

std::size_t countOccurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Searching again from at + 1 counts overlaps: "aa" is found twice in "aaa". An empty part
    // matches at every position, giving size + 1.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

std::size_t countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

}  // namespace TestSupport
