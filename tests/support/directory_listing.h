#pragma once

// What a directory holds, as a test compares it.

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// The names of the entries directly in `directory`, sorted; empty when it cannot be read.
std::vector<std::string> sortedEntryNames(const std::filesystem::path& directory);

}  // namespace TestSupport
