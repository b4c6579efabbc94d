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

// A tables file that is not whole (cut short by a full disk or a crash, or changed by hand) is
// refused as a whole: restoring part of it, or nothing, would leave the host with a firewall that
// was never its own.
TEST(SavedFilterTablesFileTest, AFileThatIsNotWholeIsRefusedAndLeavesTheCallersTablesAlone) {
    TestSupport::TempDir tmp;
    const fs::path path = tmp / "isolation/saved_filter_tables";
    const Agent::SavedFilterTablesFile file(path.string(), tmp.path().string());
    ASSERT_TRUE(file.store({"*filter\nCOMMIT\n", "*filter\n"}).ok());
    const std::string whole = TestSupport::readWholeFile(path);
    const std::string magic = whole.substr(0, whole.find('\n') + 1);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"nothing behind the first line", magic},
        {"a table's line cut", magic + "ipv4 1"},
        {"the first table missing", magic + "ipv6 1\ny\n"},
        {"the second table missing", magic + "ipv4 1\nx\n"},
        {"cut inside the second table", whole.substr(0, whole.size() - 3)},
        {"the last line break missing", whole.substr(0, whole.size() - 1)},
        {"a byte behind the tables", whole + "x"},
        {"a length longer than its table", magic + "ipv4 2\nx\nipv6 1\ny\n"},
        {"a length that is not a number", magic + "ipv4 1x\nx\nipv6 1\ny\n"},
        {"the families swapped", magic + "ipv6 1\nx\nipv4 1\ny\n"},
        {"another first line", "ombrel saved filter tables 2\n" + whole.substr(magic.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::writeWholeFile(path, c.bytes);
        Agent::SavedFilterTables loaded{"mine", "mine"};
        const Result result = file.load(loaded);
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, "unreadable saved tables: " + path.string());
        EXPECT_EQ(loaded.ipv4, "mine");
        EXPECT_EQ(loaded.ipv6, "mine");
    }
    {
        // Larger than any tables the agent writes: refused before a byte is read (sparse here).
        SCOPED_TRACE("a file of more than 130 MiB");
        TestSupport::writeWholeFile(path, whole);
        fs::resize_file(path, (uintmax_t{130} << 20) + 1);
        Agent::SavedFilterTables loaded{"mine", "mine"};
        const Result result = file.load(loaded);
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, "unreadable saved tables: " + path.string());
        EXPECT_EQ(loaded.ipv4, "mine");
    }
    TestSupport::writeWholeFile(path, whole);
    Agent::SavedFilterTables loaded;
    ASSERT_TRUE(file.load(loaded).ok());
    EXPECT_EQ(loaded.ipv4, "*filter\nCOMMIT\n");
    EXPECT_EQ(loaded.ipv6, "*filter\n");
}

}  // namespace
