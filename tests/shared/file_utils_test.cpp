/*
 * Tests the file helpers in FSUtils and the descriptor holder Agent::ScopedFd. Each FileUtilsTest
 * case gets a fresh temporary folder from FileTests::FileTest, builds its inputs there with
 * write(), mkfifo or symlink, and then checks three things: the Result code, its message, and
 * whether the output arguments were replaced or left as they were. Some cases need a reader that
 * is not root; they run in a child process as user nobody through codeAsNobody and are skipped
 * when that child cannot switch users. The ScopedFd tests at the end use raw pipes and fcntl to
 * see which descriptors are still open.
 */
#include "shared/file_utils.h"
#include "shared/scoped_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/shared/file_test_fixture.h"

namespace fs = std::filesystem;

namespace {

using FileTests::codeAsNobody;

class FileUtilsTest : public FileTests::FileTest {};

// The two readers share a table of cases over a ten-byte file. readPos must lie inside the file: 9
// reads "9", but 10, which equals the size, already fails with -1. A bound running past the end is
// cut to what is left, so bound 4 at offset 8 gives "89".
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
        // The outputs start out non-empty. A success must replace them whole rather than append,
        // and a failure must leave them exactly as they were.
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
    // These overloads take no readPos and read from offset 0, so bound 3 gives the first three
    // bytes.
    std::string text;
    EXPECT_TRUE(FSUtils::readFile(path, 3, text).ok());
    EXPECT_EQ(text, "012");
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(FSUtils::readFileRange(path, 3, bytes).ok());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "012");
}

// On an empty file a bound of 0 is refused as "invalid readPos". On the ten-byte file above, bound
// 0 at offset 0 succeeds with an empty result.
TEST_F(FileUtilsTest, EmptyFileIsReadAsEmptyUpToItsBound) {
    const std::string path = write("empty", "");
    std::string text = "x";
    EXPECT_TRUE(FSUtils::readFile(path, 4096, text).ok());
    EXPECT_EQ(text, "");
    EXPECT_EQ(FSUtils::readFile(path, 0, text).message, "invalid readPos");
}

// stat reports size 0 for these /proc files, yet the read still returns their text up to the
// bound: bound 5 gives exactly "Name:".
TEST_F(FileUtilsTest, ProcFilesOfSizeZeroAreReadUpToTheBound) {
    std::string text;
    ASSERT_TRUE(FSUtils::readFile("/proc/self/status", 4096, text).ok());
    EXPECT_EQ(text.rfind("Name:", 0), 0u);
    EXPECT_LE(text.size(), 4096u);
    ASSERT_TRUE(FSUtils::readFile("/proc/self/status", 5, text).ok());
    EXPECT_EQ(text, "Name:");
    // The text is at most 4096 bytes, as checked above, so nothing lies at offset 4096 and the
    // offset is refused.
    const Result r = FSUtils::readFile("/proc/self/status", 4096, 4096, text);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "invalid readPos");
}

// None of these paths is a regular file that can be read, and each one has its own expected code.
// The dangling link gets the same code as a missing path, so links are followed before the check.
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
        // The time limit catches a reader that blocks on the FIFO or reads a device without end,
        // instead of refusing it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }

    // The FIFO is refused before it is opened: an open would release a writer blocked on it.
    const Agent::ScopedFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    // Closes are watched too: the kernel merges repeated identical events that are not yet read.
    ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    // Both helpers are pointed at the FIFO. If either one opened it, the watch would record an
    // IN_OPEN event.
    std::string text;
    EXPECT_EQ(FSUtils::readFile(fifo, 64, text).code, 95);
    EXPECT_EQ(FSUtils::processFileChunks(fifo, {}, 16, 0).code, -1);
    // A read-only non-blocking open of a FIFO succeeds even when nothing writes to it. This gives
    // the watch one known open to report, so the read below cannot come back empty.
    ASSERT_TRUE(Agent::ScopedFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)).valid());
    // The buffer is aligned so that the cast to inotify_event below reads a properly aligned
    // header.
    alignas(inotify_event) char events[4096];
    const ssize_t length = ::read(watch.get(), events, sizeof events);
    ASSERT_GT(length, 0);
    int opens = 0;
    // Events have different lengths: each one is a header followed by len bytes of name. The loop
    // therefore steps by both.
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(opens, 1) << "only the test's own open";
}

// The file is 0600 and belongs to the test user, so nobody cannot read it. A helper must report
// that as a failure, not as empty content.
TEST_F(FileUtilsTest, UnreadableFileIsAnErrorNotAnEmptySuccess) {
    const std::string path = write("secret", "key=value\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // mkdtemp creates the folder as 0700. Without 0755, nobody would be stopped at the folder
    // rather than at the file.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const int readCode = codeAsNobody([&] {
        std::string text;
        return FSUtils::readFile(path, 64, text).code;
    });
    // -1001 is what codeAsNobody returns when setgid or setuid failed in the child.
    if (readCode == -1001) {
        GTEST_SKIP() << "cannot switch to the user nobody here";
    }
    EXPECT_EQ(readCode, EACCES);
    EXPECT_EQ(codeAsNobody([&] {
                  std::map<std::string, std::string> map;
                  return FSUtils::readKeyValueFile(path, 64, map).code;
              }),
              EACCES);
    // Unlike the two readers, processFileChunks reports the refusal as -1, not as the error
    // number.
    EXPECT_EQ(codeAsNobody([&] { return FSUtils::processFileChunks(path, {}, 16, 0).code; }), -1);
}

// writeAll returns 0 or an error number, and it stores the count of bytes written through the
// optional pointer. An empty buffer counts as success.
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

    // fd was closed above, so the write fails with EBADF. written is set to 7 beforehand to show
    // the count is reset to 0 on failure.
    written = 7;
    EXPECT_EQ(FSUtils::writeAll(fd, "x", &written), EBADF);
    EXPECT_EQ(written, 0u);
}

// The map is merged into, not cleared: "old" survives. Lines starting with '#', "c=", "=d", "f==g"
// and "noequals" add nothing. "e=x=y" keeps "x=y" as its value, and the later "a=3" overwrites
// "a=1". Spaces and a trailing '\r' stay part of keys and values.
TEST_F(FileUtilsTest, KeyValueFileKeepsNonEmptyPairsAndLaterLinesWin) {
    std::map<std::string, std::string> map{{"old", "kept"}};
    const std::string path =
        write("kv", "a=1\n#b=2\nc=\n=d\ne=x=y\nf==g\n\n a = b \r\nw=crlf\r\na=3\nnoequals\n");
    ASSERT_TRUE(FSUtils::readKeyValueFile(path, 32768, map).ok());
    const std::map<std::string, std::string> expected{
        {"old", "kept"}, {"a", "3"}, {"e", "x=y"}, {" a ", " b \r"}, {"w", "crlf\r"}};
    EXPECT_EQ(map, expected);
}

// The same map is reused for every call. The final check shows that none of the earlier calls
// added anything to it.
TEST_F(FileUtilsTest, KeyValueFileFailures) {
    std::map<std::string, std::string> map;
    // A file with no text, or only newlines, fails with -1 and an empty message. A file holding
    // only comments succeeds.
    for (const char* content : {"", "\n\n\n"}) {
        const Result r = FSUtils::readKeyValueFile(write("blank", content), 32768, map);
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.message, "");
    }
    EXPECT_TRUE(FSUtils::readKeyValueFile(write("comments", "# only\n#x=1\n"), 32768, map).ok());
    EXPECT_EQ(FSUtils::readKeyValueFile(dir_ + "/missing", 32768, map).code, 2);
    // The bound cuts the text before the lines are parsed.
    ASSERT_TRUE(FSUtils::readKeyValueFile(write("long", "a=12345\nb=2\n"), 5, map).ok());
    // Bound 5 leaves "a=123", so the value is cut and "b=2" is never seen.
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "123"}}));
}

// A file is split into at most 9,999 lines: the last of them holds the rest of the text, newlines
// included, so what follows is read as part of its value.
TEST_F(FileUtilsTest, KeyValueFileReadsAtMostNineThousandNineHundredNinetyNineLines) {
    std::string text;
    for (int line = 1; line <= 10001; ++line) {
        text += (line == 1 ? "" : "\n") + ("k" + std::to_string(line)) + "=v";
    }
    std::map<std::string, std::string> map;
    ASSERT_TRUE(FSUtils::readKeyValueFile(write("many", text), 1 << 20, map).ok());
    EXPECT_EQ(map.size(), 9999u);
    EXPECT_EQ(map["k9998"], "v");
    EXPECT_EQ(map["k9999"], "v\nk10000=v\nk10001=v");
    EXPECT_EQ(map.count("k10000"), 0u);
}

// Records the calls it receives.
class RecordingProcessor : public FSUtils::FileChunkProcessor {
public:
    // Every chunk's length and bytes are kept in order, so the test can compare chunk sizes and
    // check that the content is a prefix of the file.
    void update(const uint8_t* data, size_t length) override {
        sizes.push_back(length);
        content.append(reinterpret_cast<const char*>(data), length);
    }
    // Counts the calls so the test can require exactly one finish, or none.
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

// Byte i is i*7 cut to a char, so chunks that are repeated or out of order would break the prefix
// check below.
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
    // With 16384-byte chunks, 40000 bytes come as 16384+16384+7232. A maxTotal of 0 sets no limit.
    // With max 20000, reading stops after the chunk that reaches it: total 32768, truncated. A max
    // equal to the file size is not truncated. A chunk size of 0 reads nothing, yet finish is
    // still called once with total 0.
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
        // The nullptr entry sits between two processors and must not stop the second one from
        // getting every call.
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

// A FIFO, an endless device, a folder and a missing path each fail with -1 before any update or
// finish call. The time limit catches blocking or reading without end.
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
    // A link to a regular file is followed and read as that file.
    ASSERT_TRUE(FSUtils::processFileChunks(dir_ + "/link", {recorder}, 16384, 0).ok());
    EXPECT_EQ(recorder->content, "content");

    // A failed read ends the pass with 1 and calls no finish: no digest comes from part of a file.
    const Agent::ScopedFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    auto failed = std::make_shared<RecordingProcessor>();
    // This overload takes an open descriptor. read() on a folder fails, which is reported as 1
    // with an empty message.
    const Result r = FSUtils::processFileChunks(folder.get(), {failed}, 16384, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(failed->finishCalls, 0);
}

// 017640 carries a bit above 07777, and that bit is not stored. getPermissions on the target
// returns 07640: the setuid, setgid and sticky bits are kept, along with 0640.
TEST_F(FileUtilsTest, PermissionsAreReadAndReplacedThroughLinks) {
    const std::string path = write("file", "x");
    ASSERT_EQ(::symlink("file", (dir_ + "/link").c_str()), 0);
    ASSERT_TRUE(FSUtils::setPermissions(dir_ + "/link", static_cast<fs::perms>(017640)).ok());
    fs::perms bits{};
    ASSERT_TRUE(FSUtils::getPermissions(path, bits).ok());
    EXPECT_EQ(static_cast<unsigned>(bits), 07640u);

    ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
    // Below a file is nowhere: missing too, not "not a directory".
    for (const std::string& missing : {dir_ + "/missing", dir_ + "/dangling", path + "/below"}) {
        Result r = FSUtils::getPermissions(missing, bits);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.message, missing);
        r = FSUtils::setPermissions(missing, fs::perms::owner_read);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.message, missing);
    }
    // A link that names itself cannot be resolved and gives ELOOP with some message.
    ASSERT_EQ(::symlink("loop", (dir_ + "/loop").c_str()), 0);
    const Result loop = FSUtils::getPermissions(dir_ + "/loop", bits);
    EXPECT_EQ(loop.code, ELOOP);
    EXPECT_FALSE(loop.message.empty());
}

// Whatever the starting mode, including setuid or sticky bits, the result is exactly 0644.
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
    // chmod updates the change time, so an unchanged nanosecond part shows that no chmod was done
    // when the mode was already right.
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec)
        << "an unchanged mode is not rewritten";

    const Result r = FSUtils::ensureMode0644(dir_ + "/missing");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, dir_ + "/missing");

    // A link put where the file was: refused, and what it names keeps its bits.
    const std::string target = write("target", "x");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
    // A link at the path is refused with ELOOP rather than followed, so the target keeps its 0600.
    EXPECT_EQ(FSUtils::ensureMode0644(dir_ + "/link").code, ELOOP);
    struct stat targetStatus {};
    ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
    EXPECT_EQ(targetStatus.st_mode & 07777, 0600u);
}

TEST_F(FileUtilsTest, ReadSymlinkGivesTheStoredTargetUnresolved) {
    fs::create_directory(dir_ + "/sub");
    write("x", "x");
    std::string longTarget;
    // 150 copies of "./" plus "x" make a 301-byte target. The target is returned as stored, not
    // resolved.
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

    // A /proc link does not report the length of its target: a long one is still read whole.
    const std::string deep = dir_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    fs::create_directories(deep);
    const std::string longPath = deep + "/file";
    write(longPath.substr(dir_.size() + 1), "x");
    const Agent::ScopedFd open(::open(longPath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.valid());
    ASSERT_TRUE(
        FSUtils::readSymlink("/proc/self/fd/" + std::to_string(open.get()), target).ok());
    EXPECT_EQ(target, longPath);

    // A regular file and a folder are not links and give 22. A dangling link, a missing path and a
    // path below a file give 2. Every failure leaves the message empty.
    const std::pair<std::string, int> failures[] = {
        {dir_ + "/x", 22}, {dir_, 22}, {dir_ + "/dangling", 2}, {dir_ + "/missing", 2},
        {dir_ + "/x/below", 2}};
    for (const auto& [path, code] : failures) {
        const Result r = FSUtils::readSymlink(path, target);
        EXPECT_EQ(r.code, code) << path;
        EXPECT_EQ(r.message, "") << path;
    }
}

// Filter 2 lists everything, 1 lists folders only, and 0 lists everything else; a link to a folder
// counts as a non-folder. Filters 3 and -1 list nothing but still succeed. Hidden names are
// listed, and stale entries are replaced.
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
            // Each path is the folder path joined to the name with '/'.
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
    // A failed listing still clears the vector.
    EXPECT_FALSE(FSUtils::listDirectory(dir_ + "/missing", 2, entries));
    EXPECT_TRUE(entries.empty());
    // The folder path is used as given, so a trailing '/' produces "//" in each path.
    EXPECT_TRUE(FSUtils::listDirectory(dir_ + "/", 1, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, dir_ + "//d");
}

}  // namespace

// Moving leaves the source empty. Move-assigning closes what the target held. release hands the
// number on without closing it. Closing an empty holder returns 0.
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

// Descriptor 0 is a descriptor like any other: a daemon whose stdin is closed gets it from its next
// open, and a holder that took it for empty would report that file as not opened and leak it.
TEST(ScopedFdTest, DescriptorZeroIsHeldAndClosedLikeAnyOther) {
    // stdin is copied to a descriptor of 3 or above so it can be put back at the end, since the
    // test closes descriptor 0 three times.
    const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when stdin was closed already
    // Puts the read end of a fresh pipe on descriptor 0 and closes every other end, so the only
    // open copy is 0.
    const auto onZero = [] {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (fds[0] != 0) {  // the pipe takes 0 itself when 0 is free
            ASSERT_EQ(::dup2(fds[0], 0), 0);
            ::close(fds[0]);
        }
        ::close(fds[1]);
    };

    onZero();
    {
        const Agent::ScopedFd zero(0);
        EXPECT_TRUE(zero.valid());
        EXPECT_TRUE(static_cast<bool>(zero));
    }
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "the destructor closes descriptor 0";

    onZero();
    // reset() with no argument must close the held descriptor, even when that descriptor is 0.
    Agent::ScopedFd reused(0);
    reused.reset();
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "reset closes descriptor 0";

    onZero();
    Agent::ScopedFd closed(0);
    EXPECT_EQ(closed.close(), 0);
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "close() closes descriptor 0";

    if (savedStdin >= 0) {
        ::dup2(savedStdin, 0);
        ::close(savedStdin);
    }
}

// The first close succeeds. A second holder is then given the same, now closed, number.
TEST(ScopedFdTest, CloseReportsTheErrorOfAFailedClose) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    Agent::ScopedFd kept(fds[0]);
    EXPECT_EQ(kept.close(), 0);
    // A number that is no longer open: the close fails, and the caller learns why.
    Agent::ScopedFd stale(fds[0]);
    // The failing close returns the error number, and the holder is left empty as well.
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale.valid()) << "the holder is empty after a failed close too";
}
