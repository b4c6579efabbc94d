#pragma once

// A temporary installation of the agent: <tmp>/ombrel-agent/{bin,etc,log,var/status} with a copy of
// the built program as bin/ombrel and an etc/agent.conf. Removed with everything in it at the end.
//
// The built program is found through the environment variable OMBREL_BIN (set by ctest), else as
// "ombrel" in the build directory above the running test program.

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace TestSupport {

// The built agent program, or an empty path when it cannot be found.
std::filesystem::path builtAgentProgram();

class TempInstallRoot {
public:
    // `config` becomes etc/agent.conf.
    explicit TempInstallRoot(std::string_view config = "{}");

    // False when the built program was not found (the test should skip).
    bool ok() const { return ok_; }

    const std::filesystem::path& base() const { return base_.path(); }  // holds the root
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path program() const { return root_ / "bin" / "ombrel"; }
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    // Files relative to the root; a missing file reads as empty.
    void writeFile(std::string_view relative, std::string_view content) const;
    std::string readFile(std::string_view relative) const;
    bool exists(std::string_view relative) const;

    void writeConfig(std::string_view config) const { writeFile("etc/agent.conf", config); }
    std::string logText() const { return readFile("log/agent.log"); }

private:
    TempDir base_;
    std::filesystem::path root_;
    bool ok_ = false;
};

// Reads a whole file; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
void writeWholeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace TestSupport
