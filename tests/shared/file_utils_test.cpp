#include "shared/file_utils.h"
#include "shared/scoped_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_utils_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

// Runs `probe` in a child process whose user is "nobody" (root reads any file regardless of its
// mode) and returns the code it produced; skips the test when the identity cannot be dropped.
int codeAsNobody(const std::function<int()>& probe) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1000;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int code = -1001;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            code = probe();
        }
        (void)!::write(fds[1], &code, sizeof code);
        ::_exit(0);
    }
    ::close(fds[1]);
    int code = -1000;
    if (::read(fds[0], &code, sizeof code) != sizeof code) {
        code = -1000;
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return code;
}

TEST_F(FileUtilsTest, BoundedReadsHonourMaxBytesAndReadPos) {
    const std::string path = write("ten", "0123456789");
    struct Case {
        size_t maxBytes, readPos;
        int code;
        std::string expected;
    };
    const Case cases[] = {
        {4, 0, 0, "0123"}, {4, 8, 0, "89"}, {100, 0, 0, "0123456789"}, {0, 0, 0, ""},
        {100, 9, 0, "9"},  {4, 10, -1, ""}, {4, 11, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("maxBytes=" + std::to_string(c.maxBytes) +
                     " readPos=" + std::to_string(c.readPos));
        std::string text = "previous";
        std::vector<uint8_t> bytes{1, 2, 3};
        const Result r1 = FSUtils::readFile(path, c.maxBytes, c.readPos, text);
        const Result r2 = FSUtils::readFileRange(path, c.maxBytes, c.readPos, bytes);
        EXPECT_EQ(r1.code, c.code);
        EXPECT_EQ(r2.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(r1.message, "");
            EXPECT_EQ(text, c.expected);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
        } else {
            EXPECT_EQ(r1.message, "invalid readPos");
            EXPECT_EQ(text, "previous");
            EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
        }
    }
    std::string text;
    EXPECT_TRUE(FSUtils::readFile(path, 3, text).ok());
    EXPECT_EQ(text, "012");
}

TEST_F(FileUtilsTest, EmptyFileIsReadAsEmptyUpToItsBound) {
    const std::string path = write("empty", "");
    std::string text = "x";
    EXPECT_TRUE(FSUtils::readFile(path, 4096, text).ok());
    EXPECT_EQ(text, "");
    EXPECT_EQ(FSUtils::readFile(path, 0, text).message, "invalid readPos");
}

TEST_F(FileUtilsTest, ProcFilesOfSizeZeroAreReadUpToTheBound) {
    std::string text;
    ASSERT_TRUE(FSUtils::readFile("/proc/self/status", 4096, text).ok());
    EXPECT_EQ(text.rfind("Name:", 0), 0u);
    EXPECT_LE(text.size(), 4096u);
    ASSERT_TRUE(FSUtils::readFile("/proc/self/status", 5, text).ok());
    EXPECT_EQ(text, "Name:");
    const Result r = FSUtils::readFile("/proc/self/status", 4096, 4096, text);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "invalid readPos");
}

TEST_F(FileUtilsTest, BoundedReadsRefuseWhatIsNotARegularFile) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
    write("file", "x");
    const std::pair<std::string, int> cases[] = {
        {dir_, 21},
        {fifo, 95},
        {"/dev/null", 95},
        {dir_ + "/missing", 2},
        {dir_ + "/dangling", 2},
        {dir_ + "/file/below", 20},
    };
    for (const auto& [path, code] : cases) {
        std::string text = "kept";
        std::vector<uint8_t> bytes{7};
        const auto start = std::chrono::steady_clock::now();
        const Result r = FSUtils::readFile(path, 64, text);
        EXPECT_EQ(r.code, code) << path;
        EXPECT_FALSE(r.message.empty()) << path;
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(FSUtils::readFileRange(path, 64, bytes).code, code) << path;
        EXPECT_EQ(bytes, std::vector<uint8_t>{7});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(FileUtilsTest, UnreadableFileIsAnErrorNotAnEmptySuccess) {
    const std::string path = write("secret", "key=value\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const int readCode = codeAsNobody([&] {
        std::string text;
        return FSUtils::readFile(path, 64, text).code;
    });
    if (readCode == -1001) {
        GTEST_SKIP() << "cannot switch to the user nobody here";
    }
    EXPECT_EQ(readCode, EACCES);
    EXPECT_EQ(codeAsNobody([&] {
                  std::map<std::string, std::string> map;
                  return FSUtils::readKeyValueFile(path, 64, map).code;
              }),
              EACCES);
    EXPECT_EQ(codeAsNobody([&] { return FSUtils::processFileChunks(path, {}, 16, 0).code; }), -1);
}

TEST_F(FileUtilsTest, WriteAllWritesEveryByteOrNamesTheError) {
    const std::string path = dir_ + "/written";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string bytes(200000, 'w');
    size_t written = 0;
    EXPECT_EQ(FSUtils::writeAll(fd, bytes, &written), 0);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(FSUtils::writeAll(fd, ""), 0);
    ::close(fd);
    std::string back;
    ASSERT_TRUE(FSUtils::readFile(path, 1 << 20, back).ok());
    EXPECT_EQ(back, bytes);

    written = 7;
    EXPECT_EQ(FSUtils::writeAll(fd, "x", &written), EBADF);
    EXPECT_EQ(written, 0u);
}

TEST_F(FileUtilsTest, KeyValueFileKeepsNonEmptyPairsAndLaterLinesWin) {
    std::map<std::string, std::string> map{{"old", "kept"}};
    const std::string path =
        write("kv", "a=1\n#b=2\nc=\n=d\ne=x=y\nf==g\n\n a = b \r\nw=crlf\r\na=3\nnoequals\n");
    ASSERT_TRUE(FSUtils::readKeyValueFile(path, 32768, map).ok());
    const std::map<std::string, std::string> expected{
        {"old", "kept"}, {"a", "3"}, {"e", "x=y"}, {" a ", " b \r"}, {"w", "crlf\r"}};
    EXPECT_EQ(map, expected);
}

TEST_F(FileUtilsTest, KeyValueFileFailures) {
    std::map<std::string, std::string> map;
    for (const char* content : {"", "\n\n\n"}) {
        const Result r = FSUtils::readKeyValueFile(write("blank", content), 32768, map);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.message, "");
    }
    EXPECT_TRUE(FSUtils::readKeyValueFile(write("comments", "# only\n#x=1\n"), 32768, map).ok());
    EXPECT_EQ(FSUtils::readKeyValueFile(dir_ + "/missing", 32768, map).code, 2);
    // The bound cuts the text before the lines are parsed.
    ASSERT_TRUE(FSUtils::readKeyValueFile(write("long", "a=12345\nb=2\n"), 5, map).ok());
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "123"}}));
}

// Records the calls it receives.
class RecordingProcessor : public FSUtils::FileChunkProcessor {
public:
    void update(const uint8_t* data, size_t length) override {
        sizes.push_back(length);
        content.append(reinterpret_cast<const char*>(data), length);
    }
    void finish(uint64_t total, bool truncated) override {
        ++finishCalls;
        finishedTotal = total;
        finishedTruncated = truncated;
    }
    std::vector<size_t> sizes;
    std::string content;
    int finishCalls = 0;
    uint64_t finishedTotal = 0;
    bool finishedTruncated = false;
};

TEST_F(FileUtilsTest, FileChunksReachEveryProcessorInOnePass) {
    std::string data(40000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    const std::string big = write("big", data);
    const std::string empty = write("empty", "");
    struct Case {
        std::string path;
        size_t chunkSize, maxTotal;
        std::vector<size_t> sizes;
        uint64_t total;
        bool truncated;
    };
    const Case cases[] = {
        {big, 16384, 0, {16384, 16384, 7232}, 40000, false},
        {big, 16384, 20000, {16384, 16384}, 32768, true},
        {big, 16384, 40000, {16384, 16384, 7232}, 40000, false},
        {big, 40000, 0, {40000}, 40000, false},
        {empty, 16384, 0, {}, 0, false},
        {big, 0, 0, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk=" + std::to_string(c.chunkSize) + " max=" + std::to_string(c.maxTotal));
        auto first = std::make_shared<RecordingProcessor>();
        auto second = std::make_shared<RecordingProcessor>();
        const FSUtils::FileChunkProcessors processors{first, nullptr, second};
        ASSERT_TRUE(FSUtils::processFileChunks(c.path, processors, c.chunkSize, c.maxTotal).ok());
        for (const auto& p : {first, second}) {
            EXPECT_EQ(p->sizes, c.sizes);
            EXPECT_EQ(p->finishCalls, 1);
            EXPECT_EQ(p->finishedTotal, c.total);
            EXPECT_EQ(p->finishedTruncated, c.truncated);
            EXPECT_EQ(p->content, data.substr(0, p->content.size()));
        }
    }
}

TEST_F(FileUtilsTest, FileChunksAreReadFromRegularFilesOnly) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write("target", "content");
    ASSERT_EQ(::symlink("target", (dir_ + "/link").c_str()), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir_, dir_ + "/missing"}) {
        auto recorder = std::make_shared<RecordingProcessor>();
        const auto start = std::chrono::steady_clock::now();
        const Result r = FSUtils::processFileChunks(path, {recorder}, 16384, 0);
        EXPECT_EQ(r.code, -1) << path;
        EXPECT_TRUE(recorder->sizes.empty());
        EXPECT_EQ(recorder->finishCalls, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    auto recorder = std::make_shared<RecordingProcessor>();
    ASSERT_TRUE(FSUtils::processFileChunks(dir_ + "/link", {recorder}, 16384, 0).ok());
    EXPECT_EQ(recorder->content, "content");
}

TEST_F(FileUtilsTest, PermissionsAreReadAndReplacedThroughLinks) {
    const std::string path = write("file", "x");
    ASSERT_EQ(::symlink("file", (dir_ + "/link").c_str()), 0);
    ASSERT_TRUE(FSUtils::setPermissions(dir_ + "/link", static_cast<fs::perms>(017640)).ok());
    fs::perms bits{};
    ASSERT_TRUE(FSUtils::getPermissions(path, bits).ok());
    EXPECT_EQ(static_cast<unsigned>(bits), 07640u);

    ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
    for (const std::string& missing : {dir_ + "/missing", dir_ + "/dangling"}) {
        Result r = FSUtils::getPermissions(missing, bits);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.message, missing);
        r = FSUtils::setPermissions(missing, fs::perms::owner_read);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.message, missing);
    }
    ASSERT_EQ(::symlink("loop", (dir_ + "/loop").c_str()), 0);
    const Result loop = FSUtils::getPermissions(dir_ + "/loop", bits);
    EXPECT_EQ(loop.code, ELOOP);
    EXPECT_FALSE(loop.message.empty());
}

TEST_F(FileUtilsTest, EnsureMode0644ClearsSpecialBitsAndLeavesCorrectModeAlone) {
    const std::string path = write("file", "x");
    for (mode_t mode : {04644, 0600, 0755, 01644}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(FSUtils::ensureMode0644(path).ok());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << mode;
    }
    struct stat before {};
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(FSUtils::ensureMode0644(path).ok());
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec)
        << "an unchanged mode is not rewritten";

    const Result r = FSUtils::ensureMode0644(dir_ + "/missing");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, dir_ + "/missing");

    // A link put where the file was: refused, and what it names keeps its bits.
    const std::string target = write("target", "x");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_EQ(FSUtils::ensureMode0644(dir_ + "/link").code, ELOOP);
    struct stat targetStatus {};
    ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
    EXPECT_EQ(targetStatus.st_mode & 07777, 0600u);
}

TEST_F(FileUtilsTest, ReadSymlinkGivesTheStoredTargetUnresolved) {
    fs::create_directory(dir_ + "/sub");
    write("x", "x");
    std::string longTarget;
    for (int i = 0; i < 150; ++i) {
        longTarget += "./";
    }
    longTarget += "x";
    ASSERT_EQ(::symlink("../x", (dir_ + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(longTarget.c_str(), (dir_ + "/long").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);

    std::string target = "old";
    ASSERT_TRUE(FSUtils::readSymlink(dir_ + "/sub/up", target).ok());
    EXPECT_EQ(target, "../x");
    ASSERT_TRUE(FSUtils::readSymlink(dir_ + "/long", target).ok());
    EXPECT_EQ(target, longTarget);

    std::string exe;
    ASSERT_TRUE(FSUtils::readSymlink("/proc/self/exe", exe).ok());
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());

    const std::pair<std::string, int> failures[] = {
        {dir_ + "/x", 22}, {dir_, 22}, {dir_ + "/dangling", 2}, {dir_ + "/missing", 2}};
    for (const auto& [path, code] : failures) {
        const Result r = FSUtils::readSymlink(path, target);
        EXPECT_EQ(r.code, code) << path;
        EXPECT_EQ(r.message, "") << path;
    }
}

TEST_F(FileUtilsTest, ListDirectoryFiltersByTheListedType) {
    fs::create_directory(dir_ + "/d");
    write("f", "x");
    write(".hidden", "x");
    ASSERT_EQ(::symlink("d", (dir_ + "/l").c_str()), 0);

    const auto names = [&](int32_t filter, bool& ok) {
        std::vector<FSUtils::DirEntry> entries{{true, "stale", "stale"}};
        ok = FSUtils::listDirectory(dir_, filter, entries);
        std::map<std::string, bool> found;
        for (const auto& e : entries) {
            EXPECT_EQ(e.path, dir_ + "/" + e.name);
            found[e.name] = e.isDirectory;
        }
        return found;
    };
    using Found = std::map<std::string, bool>;
    const std::pair<int32_t, Found> cases[] = {
        {2, {{"d", true}, {"f", false}, {".hidden", false}, {"l", false}}},
        {1, {{"d", true}}},
        {0, {{"f", false}, {".hidden", false}, {"l", false}}},
        {3, {}},
        {-1, {}},
    };
    for (const auto& [filter, expected] : cases) {
        bool ok = false;
        EXPECT_EQ(names(filter, ok), expected) << "filter " << filter;
        EXPECT_TRUE(ok);
    }

    std::vector<FSUtils::DirEntry> entries{{false, "stale", "stale"}};
    EXPECT_FALSE(FSUtils::listDirectory(dir_ + "/missing", 2, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(FSUtils::listDirectory(dir_ + "/", 1, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, dir_ + "//d");
}

}  // namespace

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(FileUtilsTest, ReplaceFileLeavesTheWholeNewFileWithItsModeAndNoTemporary) {
    const std::string path = write("status", "an older and longer content");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    const FSUtils::ReplaceFileOutcome outcome = FSUtils::replaceFile(path, "new", 0640);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.written, 3u);
    std::string text;
    ASSERT_TRUE(FSUtils::readFile(path, 100, text).ok());
    EXPECT_EQ(text, "new");
    EXPECT_EQ(modeOf(path), 0640u);
    std::vector<FSUtils::DirEntry> entries;
    ASSERT_TRUE(FSUtils::listDirectory(dir_, FSUtils::kListAll, entries));
    EXPECT_EQ(entries.size(), 1u) << "no temporary file is left beside the target";

    // A folder that does not exist: the create step fails and names its error.
    const FSUtils::ReplaceFileOutcome missing =
        FSUtils::replaceFile(dir_ + "/absent/file", "x", 0600);
    EXPECT_EQ(missing.failedStep, FSUtils::ReplaceFileOutcome::kCreate);
    EXPECT_EQ(missing.error, ENOENT);

    // The target is a directory: the rename fails, the directory stays and nothing is left over.
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub/taken").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/sub/taken/inner").c_str(), 0700), 0);
    const FSUtils::ReplaceFileOutcome onDirectory =
        FSUtils::replaceFile(dir_ + "/sub/taken", "x", 0600);
    EXPECT_EQ(onDirectory.failedStep, FSUtils::ReplaceFileOutcome::kRename);
    ASSERT_TRUE(FSUtils::listDirectory(dir_ + "/sub", FSUtils::kListAll, entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(FileUtilsTest, ReplacedSecretIsNeverReadableByOthersWhileWritten) {
    // The temporary file exists before its final mode is set; it must be private from the start.
    const std::string path = dir_ + "/secret";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const FSUtils::ReplaceFileOutcome outcome = FSUtils::replaceFile(path, "key", 0600);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(modeOf(path), 0600u);
    const int code = codeAsNobody([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        return fd >= 0 ? 0 : errno;
    });
    if (code == -1001) {
        GTEST_SKIP() << "cannot switch to user nobody here";
    }
    EXPECT_EQ(code, EACCES);
}

TEST_F(FileUtilsTest, PrivateDirectoriesNeverTakeWriteOrStickyBitsForOthers) {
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

TEST_F(FileUtilsTest, FilesOfAnOlderRunAreRestrictedToTheirOwner) {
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
    ::unlink(outside.c_str());
}

// What someone who may write the installation root can put where the agent expects a folder of its
// own, made as user nobody's would be (chown), and planted in a root open to everyone.
TEST_F(FileUtilsTest, PlantedEntriesOnTheWayToAPrivateFolderAreMovedAsideNeverFollowed) {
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

TEST_F(FileUtilsTest, PrivateFileIsOpenedOnlyWhenItIsTheAgentsOwnPlainFile) {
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

TEST_F(FileUtilsTest, OnlyTheAgentsOwnReplacementTemporariesAreRemovedAsLeftovers) {
    const std::string other = write("other-target", "x");
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool removed;
    } cases[] = {
        {".servercommstatus.tmp-Ab3dE9", [&](const std::string& p) { write(p, "x"); }, true},
        {"..device.tok.tmp-zZ0123", [&](const std::string& p) { write(p, "x"); }, true},
        {".device.tok", [&](const std::string& p) { write(p, "x"); }, false},
        {".agent.conf.backup", [&](const std::string& p) { write(p, "x"); }, false},
        {".servercommstatus.Ab3dE9", [&](const std::string& p) { write(p, "x"); }, false},
        {".updaterstatus_unsent", [&](const std::string& p) { write(p, "x"); }, false},
        {".short.tmp-Ab3dE", [&](const std::string& p) { write(p, "x"); }, false},
        {".tmp-Ab3dE9", [&](const std::string& p) { write(p, "x"); }, false},
        {"status.tmp-Ab3dE9", [&](const std::string& p) { write(p, "x"); }, false},
        {".odd.tmp-Ab-dE9", [&](const std::string& p) { write(p, "x"); }, false},
        {".link.tmp-Ab3dE9",
         [&](const std::string& p) { fs::create_symlink(other, dir_ + "/" + p); }, false},
        {".theirs.tmp-Ab3dE9",
         [&](const std::string& p) {
             write(p, "x");
             ASSERT_EQ(::chown((dir_ + "/" + p).c_str(), 65534, 65534), 0);
         },
         false},
        {".folder.tmp-Ab3dE9",
         [&](const std::string& p) { ASSERT_EQ(::mkdir((dir_ + "/" + p).c_str(), 0700), 0); },
         false},
    };
    for (const auto& c : cases) {
        c.make(c.name);
    }
    const Agent::ScopedFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<std::string> removed;
    EXPECT_EQ(FSUtils::removeReplaceLeftovers(dirFd.get(), &removed), 2u);
    for (const auto& c : cases) {
        EXPECT_EQ(FSUtils::pathOrLinkExists(dir_ + "/" + c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(FSUtils::pathExists(other));

    // A process killed between creating its temporary file and renaming it: the file-size limit
    // ends it with SIGXFSZ in the middle of the write.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)FSUtils::replaceFile(dir_ + "/state", std::string(4096, 'y'), 0640);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(FSUtils::pathOrLinkExists(dir_ + "/state"));
    removed.clear();
    EXPECT_EQ(FSUtils::removeReplaceLeftovers(dirFd.get(), &removed), 1u);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].rfind(".state.tmp-", 0), 0u) << removed[0];
    EXPECT_TRUE(FSUtils::isReplaceTemporaryName(removed[0]));
}

TEST(ScopedFdTest, MoveAndReleaseHandOwnershipOnWithoutClosingTwice) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Agent::ScopedFd first(fds[0]);
    Agent::ScopedFd moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the state after a move
    EXPECT_EQ(moved.get(), fds[0]);

    Agent::ScopedFd assigned(fds[1]);
    assigned = std::move(moved);  // closes fds[1]
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
    EXPECT_EQ(assigned.get(), fds[0]);

    const int released = assigned.release();
    EXPECT_FALSE(assigned.valid());
    EXPECT_NE(::fcntl(released, F_GETFD), -1) << "release must not close";
    Agent::ScopedFd again(released);
    EXPECT_EQ(again.close(), 0);
    EXPECT_EQ(::fcntl(released, F_GETFD), -1);
    EXPECT_EQ(again.close(), 0) << "closing an empty holder is a no-op";
}
