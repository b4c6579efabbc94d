/*
 * Builds a throwaway agent install tree inside a TempDir and copies the built agent program into
 * it, next to small whole-file read and write helpers. The constructor makes the directories and
 * the config before it looks for the program, so the tree exists even when ok() stays false.
 */
#include "tests/support/temp_install_root.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace TestSupport {

fs::path builtAgentProgram() {
    // An OMBREL_BIN that is set and not empty wins; otherwise the path comes from the running test
    // program's own location, read through /proc/self/exe.
    if (const char* fromEnv = std::getenv("OMBREL_BIN"); fromEnv != nullptr && *fromEnv != '\0') {
        return fromEnv;
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    // <build>/tests/<suite>_tests -> <build>/ombrel
    const fs::path candidate = self.parent_path().parent_path() / "ombrel";
    // The candidate is returned only when it exists; a failed existence check also gives the empty
    // path.
    return fs::exists(candidate, error) ? candidate : fs::path();
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that could not be opened yields no characters here, so the result is empty.
    text << in.rdbuf();
    return text.str();
}

void writeWholeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

TempInstallRoot::TempInstallRoot(std::string_view config) : root_(base_.path() / "ombrel-agent") {
    std::error_code error;
    // Other users (the not-root case) must reach the program.
    fs::permissions(base_.path(), fs::perms(0755), error);
    for (const char* dir : {"bin", "etc", "log", "var/status"}) {
        fs::create_directories(root_ / dir, error);
    }
    writeConfig(config);

    const fs::path built = builtAgentProgram();
    if (built.empty()) {
        return;
    }
    fs::copy_file(built, program(), fs::copy_options::overwrite_existing, error);
    // copy_file resets error on success, so ok_ reflects only the copy and not the earlier
    // permission or directory steps.
    ok_ = !error;
}

void TempInstallRoot::writeFile(std::string_view relative, std::string_view content) const {
    writeWholeFile(path(relative), content);
}

std::string TempInstallRoot::readFile(std::string_view relative) const {
    return readWholeFile(path(relative));
}

bool TempInstallRoot::exists(std::string_view relative) const {
    std::error_code error;
    return fs::exists(path(relative), error);
}

}  // namespace TestSupport
