#include "core/exec/program_path.h"

#include <unistd.h>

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

    // A name that does not fit the caller's buffer is no answer, never a name cut short.
    std::string out(agent.size() + 2, 'x');
    ASSERT_EQ(Agent::resolvePathInto((base + "/agentctl").c_str(), out.data(), out.size()),
              static_cast<ssize_t>(agent.size()));
    EXPECT_EQ(out.c_str(), agent);
    for (const size_t size : {agent.size(), agent.size() - 1, size_t{2}}) {
        EXPECT_EQ(Agent::resolvePathInto((base + "/agentctl").c_str(), out.data(), size), -1)
            << size;
    }
}

// Whether only root can change where a path leads, in a folder that root alone can change (under
// /run; the system's temporary folder is open to all): each folder and link on the way is looked
// at, those a link leads into included, and one that another user owns or may write stops the
// walk.
TEST(ProgramPath, OnlyAPathThatNobodyButRootCanRepointIsSettled) {
    const TestSupport::TempDir dir("/run");
    const std::string base = dir.path().string();
    ASSERT_TRUE(Agent::onlyRootCanRepoint(base.c_str())) << "the fixture's own folder";
    constexpr uid_t kNobody = 65534;
    fs::create_directories(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directory(dir / "group");
    fs::permissions(dir / "group", fs::perms::group_write, fs::perm_options::add);
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
    for (const char* folder : {"open", "group", "theirs"}) {
        TestSupport::writeWholeFile(dir / folder / "ombrel", "");
        fs::create_symlink("../bin/ombrel", dir / folder / "up");
    }
    // Their folders whose names only look like the parent's.
    for (const char* folder : {"ab", "..."}) {
        fs::create_directory(dir / folder);
        ASSERT_EQ(::chown((dir / folder).c_str(), kNobody, kNobody), 0);
    }
    TestSupport::writeWholeFile(dir / "their-file", "");
    ASSERT_EQ(::chown((dir / "their-file").c_str(), kNobody, kNobody), 0);
    TestSupport::writeWholeFile(dir / "open-file", "");
    fs::permissions(dir / "open-file", fs::perms::others_write, fs::perm_options::add);
    fs::create_symlink("bin/ombrel", dir / "link");
    fs::create_symlink(base + "/link", dir / "absolute");
    fs::create_symlink("open/ombrel", dir / "into-open");
    fs::create_symlink(base + "/open/ombrel", dir / "absolute-into-open");
    fs::create_symlink("theirs/up", dir / "into-theirs");
    fs::create_symlink("bin/ombrel", dir / "their-link");
    ASSERT_EQ(::lchown((dir / "their-link").c_str(), kNobody, kNobody), 0);
    fs::create_symlink("loop", dir / "loop");
    const TestSupport::TempDir tmp;
    TestSupport::writeWholeFile(tmp / "ombrel", "");
    const struct {
        std::string path;
        bool settled;
    } cases[] = {
        {base + "/bin/ombrel", true},
        {base + "/bin/../bin/./ombrel", true},
        {base + "/link", true},
        {base + "/absolute", true},
        {base + "/missing", true},           // leads nowhere, and only root can change that
        {base + "/bin/ombrel/below", true},  // a file cannot be passed
        {base + "/bin/../open/ombrel", false},
        {base + "/open/ombrel", false},
        {base + "/group/ombrel", false},
        {base + "/theirs/ombrel", false},
        {base + "/theirs", false},
        {base + "/ab/ombrel", false},
        {base + "/.../ombrel", false},
        {base + "/open/missing", false},
        {base + "/their-file", false},
        {base + "/open-file", false},
        {base + "/into-open", false},    // a link of root's into a folder open to all
        {base + "/into-theirs", false},  // through their link back into root's folder
        {base + "/absolute-into-open", false},
        {base + "/their-link", false},
        {base + "/loop", false},
        {(tmp / "ombrel").string(), false},  // the sticky folder open to all
        {"/proc/self/exe", false},
        {"/proc", false},
        {"bin/ombrel", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Agent::onlyRootCanRepoint(c.path.c_str()), c.settled);
    }
}

}  // namespace
