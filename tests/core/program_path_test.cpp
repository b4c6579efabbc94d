#include "core/exec/program_path.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;

// A wrapper's program word resolved as the wrapper finds it: a path from the root or from the
// folder the process ran in; a bare name comes from the search path, never from that folder.
TEST(ProgramPath, APathLeadsToTheFileItsLinksEndAt) {
    const TestSupport::TempDir dir;
    fs::create_directory(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    fs::create_symlink("ombrel", dir / "bin/agentctl");
    fs::create_symlink("bin/agentctl", dir / "agentctl");
    const std::string base = fs::canonical(dir.path()).string();
    const std::string agent = base + "/bin/ombrel";
    const struct {
        std::string word;
        std::string cwd;
        std::string expected;
    } cases[] = {
        {base + "/agentctl", "", agent},
        {base + "/bin/agentctl", "/", agent},
        {"bin/agentctl", base, agent},
        {"./agentctl", base + "/", agent},
        {"../bin/agentctl", base + "/bin", agent},
        {"agentctl", base, ""},
        {"bin/agentctl", "", ""},
        {"bin/agentctl", "relative/folder", ""},
        {base + "/missing", "", ""},
        {"", base, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " in " + c.cwd);
        EXPECT_EQ(Agent::resolveProgramPath(c.word, c.cwd), c.expected);
    }
}

}  // namespace
