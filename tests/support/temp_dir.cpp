/*
 * Creates a uniquely named directory under a parent with mkdtemp and removes its whole tree when
 * the object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace TestSupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "ombrel-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the pattern's own buffer, so the pattern then names the
    // created directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace TestSupport
