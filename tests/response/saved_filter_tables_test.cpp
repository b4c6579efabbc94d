#include "response/isolation/saved_filter_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

namespace {

// Tables found where the agent keeps its own would be restored as the host's firewall by root:
// under a root that others may write, tables they planted are never loaded, and a store never
// writes into their folder.
TEST(SavedFilterTablesFileTest, TablesPlantedByAnotherUserAreNeitherLoadedNorWrittenThrough) {
    TestSupport::TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path theirs = tmp / "theirs";
    fs::create_directories(root / "var");
    fs::create_directory(theirs);
    fs::permissions(root, fs::perms(0777));
    const Agent::SavedFilterTables planted{"*filter\n:INPUT ACCEPT\nCOMMIT\n", ""};
    ASSERT_TRUE(Agent::SavedFilterTablesFile((theirs / "saved_filter_tables").string())
                    .store(planted)
                    .ok());
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((theirs / "saved_filter_tables").c_str(), 65534, 65534), 0);
    const std::string theirBytes = TestSupport::readWholeFile(theirs / "saved_filter_tables");
    // Tables of root's own, but of another place: reached only through a planted link above the
    // agent's folder.
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_TRUE(Agent::SavedFilterTablesFile((elsewhere / "isolation/saved_filter_tables").string(),
                                             elsewhere.string())
                    .store(planted)
                    .ok());
    const std::string elsewhereBytes =
        TestSupport::readWholeFile(elsewhere / "isolation/saved_filter_tables");

    const fs::path folder = root / "var/isolation";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"the folder a link to theirs",
         [&] {
             fs::create_symlink(theirs, folder);
             ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
         }},
        {"the file a link to theirs",
         [&] {
             fs::create_directory(folder);
             fs::create_symlink(theirs / "saved_filter_tables", folder / "saved_filter_tables");
         }},
        {"a folder above it a link to root's own tables elsewhere",
         [&] {
             fs::remove_all(root / "var");
             fs::create_symlink(elsewhere, root / "var");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        c.plant();
        const Agent::SavedFilterTablesFile file((folder / "saved_filter_tables").string(),
                                                root.string());
        Agent::SavedFilterTables loaded;
        EXPECT_EQ(file.load(loaded).code, ENOENT);
        EXPECT_TRUE(loaded.ipv4.empty());

        const Agent::SavedFilterTables own{"*filter\nCOMMIT\n", "*filter\nCOMMIT\n"};
        ASSERT_TRUE(file.store(own).ok());
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_TRUE(file.load(loaded).ok());
        EXPECT_EQ(loaded.ipv4, own.ipv4);
    }
    EXPECT_EQ(TestSupport::readWholeFile(theirs / "saved_filter_tables"), theirBytes);
    EXPECT_EQ(TestSupport::readWholeFile(elsewhere / "isolation/saved_filter_tables"),
              elsewhereBytes);
}

}  // namespace
