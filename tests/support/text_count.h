#pragma once

// Counting what a log or an answer holds, as tests compare it.

#include <cstddef>
#include <string>

namespace TestSupport {

// How often `part` stands in `text`, overlapping occurrences included.
std::size_t countOccurrences(const std::string& text, const std::string& part);

// How many matches of the regular expression `pattern` follow one another through `text`.
std::size_t countMatches(const std::string& text, const std::string& pattern);

}  // namespace TestSupport
