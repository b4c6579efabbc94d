#include "shared/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shared/file_utils.h"
#include "shared/scoped_fd.h"
#include "tests/shared/file_test_fixture.h"

namespace fs = std::filesystem;

namespace {

using FileTests::modeOf;

class PrivateFilesTest : public FileTests::FileTest {};

TEST_F(PrivateFilesTest, PrivateDirectoriesNeverTakeWriteOrStickyBitsForOthers) {
    // The root's bits as a caller may pass them, and what the folder must end up with.
    const struct {
        mode_t given;
        mode_t expected;
    } cases[] = {
        {01777, 0755}, {0777, 0755},  {0775, 0755},  {0750, 0750},
        {0700, 0700},  {02770, 0750}, {04755, 0755},
    };
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string fresh = dir_ + "/fresh" + std::to_string(c.given) + "/a/b";
        FSUtils::DirectoryStep step = FSUtils::DirectoryStep::kCreate;
        ASSERT_TRUE(
            FSUtils::makePrivateDirectory(fresh, static_cast<fs::perms>(c.given), &step).ok());
        EXPECT_EQ(step, FSUtils::DirectoryStep::kDone);
        EXPECT_EQ(modeOf(fresh), c.expected);
        // Parents made on the way never get write for group or others either.
        EXPECT_EQ(modeOf(fs::path(fresh).parent_path().string()) & 01022, 0u);

        // A folder left by an older run with the wrong bits is tightened.
        const std::string old = dir_ + "/old" + std::to_string(c.given);
        ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(old.c_str(), 01777), 0);
        ASSERT_TRUE(FSUtils::makePrivateDirectory(old, static_cast<fs::perms>(c.given)).ok());
        EXPECT_EQ(modeOf(old), c.expected);
    }

    // A file where the folder should be: the create step fails.
    const std::string file = write("plain", "x");
    FSUtils::DirectoryStep step = FSUtils::DirectoryStep::kDone;
    const Result onFile = FSUtils::makePrivateDirectory(file, fs::perms::owner_all, &step);
    EXPECT_EQ(onFile.code, ENOTDIR);
    EXPECT_EQ(step, FSUtils::DirectoryStep::kCreate);
}

TEST_F(PrivateFilesTest, AFolderNamedOnlyByDotsIsRefusedAndNoFolderChanges) {
    // Relative names resolve from the working folder: give it a parent whose bits would show a
    // change, and put the working folder back whatever happens.
    const std::string parent = dir_ + "/parent";
    const std::string work = parent + "/work";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const Agent::ScopedFd previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(previous);
    ASSERT_EQ(::chdir(work.c_str()), 0);
    struct Back {
        int fd;
        ~Back() { (void)!::fchdir(fd); }
    } back{previous.get()};

    for (const char* name : {"..", ".", "../", "./"}) {
        SCOPED_TRACE(name);
        FSUtils::DirectoryStep step = FSUtils::DirectoryStep::kDone;
        const Result result = FSUtils::makePrivateDirectory(name, fs::perms::owner_all, &step);
        EXPECT_EQ(result.code, EINVAL);
        EXPECT_EQ(step, FSUtils::DirectoryStep::kCreate);
        EXPECT_EQ(modeOf(parent), 0755u);
        EXPECT_EQ(modeOf(work), 0755u);
    }
}

TEST_F(PrivateFilesTest, FilesOfAnOlderRunAreRestrictedToTheirOwner) {
    const std::string open = write("a.dat", "x");
    const std::string setid = write("b.dat", "x");
    const std::string already = write("c.dat", "x");
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(setid.c_str(), 06666), 0);
    ASSERT_EQ(::chmod(already.c_str(), 0600), 0);
    // A link to a file elsewhere must not pass the change on to its target.
    const std::string outside = write("../" + fs::path(dir_).filename().string() + "-target", "x");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link.dat").c_str()), 0);

    const Agent::ScopedFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(FSUtils::restrictFilesToOwner(dirFd.get()), 2u);
    EXPECT_EQ(modeOf(open), 0600u);
    EXPECT_EQ(modeOf(setid), 0600u);
    EXPECT_EQ(modeOf(already), 0600u);
    EXPECT_EQ(modeOf(outside), 0644u);

    // Again in a child whose descriptor 0 is free, as in an agent started without stdin: the
    // walk's own descriptor is then 0, and the files are restricted all the same.
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (dirFd.get() != 0) {
            ::close(0);
        }
        ::_exit(static_cast<int>(FSUtils::restrictFilesToOwner(dirFd.get())));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(modeOf(open), 0600u);
    ::unlink(outside.c_str());
}

// What someone who may write the installation root can put where the agent expects a folder of its
// own, made as user nobody's would be (chown), and planted in a root open to everyone.
TEST_F(PrivateFilesTest, PlantedEntriesOnTheWayToAPrivateFolderAreMovedAsideNeverFollowed) {
    const std::string root = dir_ + "/root";
    const std::string theirs = dir_ + "/theirs";
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    const auto plantLink = [&](const std::string& relative) {
        const std::string path = root + "/" + relative;
        ASSERT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    };
    const auto plantFolder = [&](const std::string& relative) {
        const std::string path = root + "/" + relative;
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* directory;   // below the root
        const char* movedAside;  // the entry expected moved aside
    } cases[] = {
        {"the folder a link", [&] { plantLink("log"); }, "log", "log"},
        {"a folder on the way a link", [&] { plantLink("var"); }, "var/status", "var"},
        {"the folder another user's", [&] { plantFolder("cache"); }, "cache", "cache"},
        {"a file of another user in its place",
         [&] {
             write("root/file", "x");
             ASSERT_EQ(::chown((root + "/file").c_str(), 65534, 65534), 0);
         },
         "file", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        Agent::ScopedFd fd;
        FSUtils::PrivateDirectoryReport report;
        const std::string directory = root + "/" + c.directory;
        ASSERT_TRUE(
            FSUtils::openPrivateDirectory(root, directory, fs::perms::owner_all, fd, report).ok());
        ASSERT_TRUE(fd.valid());
        struct stat st {};
        ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The descriptor is the folder at the path now, not what the link named.
        struct stat held {};
        ASSERT_EQ(::fstat(fd.get(), &held), 0);
        EXPECT_EQ(held.st_ino, st.st_ino);
        ASSERT_EQ(report.movedAside.size(), 1u);
        EXPECT_EQ(report.movedAside[0].rfind(
                      root + "/" + c.movedAside + " -> ." + c.movedAside + ".moved-", 0),
                  0u)
            << report.movedAside[0];
    }
    // Their folder got nothing and kept its mode.
    std::vector<FSUtils::DirEntry> entries;
    ASSERT_TRUE(FSUtils::listDirectory(theirs, FSUtils::kListAll, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(modeOf(theirs), 0777u);
    // A folder of the agent's own on the way, open to writing by others, loses that write.
    EXPECT_EQ(modeOf(root + "/var") & 022, 0u);

    // A file of the agent's own user in the folder's place is a mistake, refused and kept.
    write("root/mine", "x");
    Agent::ScopedFd fd;
    FSUtils::PrivateDirectoryReport report;
    EXPECT_EQ(
        FSUtils::openPrivateDirectory(root, root + "/mine/sub", fs::perms::owner_all, fd, report)
            .code,
        ENOTDIR);
    EXPECT_EQ(report.failedStep, FSUtils::DirectoryStep::kCreate);
    EXPECT_TRUE(report.movedAside.empty());
    EXPECT_TRUE(fs::is_regular_file(root + "/mine"));
}

TEST_F(PrivateFilesTest, PrivateFileIsOpenedOnlyWhenItIsTheAgentsOwnPlainFile) {
    const std::string victim = write("victim", "theirs\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const Agent::ScopedFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dirFd.valid());
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;  // gets the file's path
        bool movedAside;
    } cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"own file with other bits",
         [&](const std::string& path) {
             std::ofstream(path) << "kept\n";
             ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
         },
         false},
        {"link to a file", [&](const std::string& path) { fs::create_symlink(victim, path); },
         true},
        {"dangling link",
         [&](const std::string& path) { fs::create_symlink(dir_ + "/nowhere", path); }, true},
        {"second hard link", [&](const std::string& path) { fs::create_hard_link(victim, path); },
         true},
        {"another user's file",
         [&](const std::string& path) {
             std::ofstream(path) << "x";
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "file" + std::to_string(index++);
        c.plant(dir_ + "/" + name);
        std::vector<std::string> movedAside;
        int error = 0;
        const Agent::ScopedFd fd(
            FSUtils::openPrivateFile(dirFd.get(), name, 0600, error, &movedAside));
        ASSERT_TRUE(fd.valid()) << error;
        ASSERT_EQ(::write(fd.get(), "line\n", 5), 5);
        struct stat st {};
        ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(movedAside.size(), c.movedAside ? 1u : 0u);
    }
    // Nothing reached the victim, its bits included.
    std::string text;
    ASSERT_TRUE(FSUtils::readFile(victim, 100, text).ok());
    EXPECT_EQ(text, "theirs\n");
    EXPECT_EQ(modeOf(victim), 0644u);

    // A folder of the agent's own in the file's place is refused and kept.
    ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0700), 0);
    int error = 0;
    EXPECT_EQ(FSUtils::openPrivateFile(dirFd.get(), "folder", 0600, error), -1);
    EXPECT_EQ(error, EISDIR);
}

}  // namespace
