/*
 * Tests replaceFile, removeReplaceLeftovers and the way temporary names are drawn, by replacing
 * getrandom with a version a test can script. Each test works in the fixture's directory dir_ and
 * creates files with write. The tests check the outcome's failed step and errno, the final content
 * and mode, and that no temporary is left beside the target. They also check which names count as
 * leftovers, a writer killed in mid-write by SIGXFSZ, and how often a taken temporary name is
 * drawn again. While gScripted is set, the getrandom below answers in place of the kernel, so a
 * test must clear it again before it ends.
 */
#include "shared/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/file_utils.h"
#include "shared/scoped_fd.h"
#include "tests/shared/file_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// The temporary names come from getrandom. While a test scripts it, the first `gTakenDraws`
// calls give all-zero bytes (the suffix "AAAAAA") and later calls all-one bytes ("BBBBBB");
// otherwise the kernel answers.
std::atomic<bool> gScripted{false};
// Counts the scripted calls made since a test last set it to zero; the first gTakenDraws of them
// get zero bytes.
std::atomic<int> gDraws{0};
std::atomic<int> gTakenDraws{0};

}  // namespace

// Defined with C linkage in the test program, so calls to getrandom made by the code under test
// reach this function rather than the library's.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (!gScripted.load()) {
        // Goes straight to the system call, because calling getrandom here would land in this
        // function again.
        return ::syscall(SYS_getrandom, buffer, length, flags);
    }
    // A draw loop without end (every scripted name after the taken ones is the same) must fail
    // the test, never hang it.
    if (gDraws.load() > 10000) {
        std::fputs("getrandom: scripted draws without end\n", stderr);
        std::abort();
    }
    // The post-increment makes draws 0 to gTakenDraws-1 fill with 0; with gTakenDraws = 2, draws 0
    // and 1 give zero bytes and draw 2 gives one bytes.
    std::memset(buffer, gDraws++ < gTakenDraws.load() ? 0 : 1, length);
    return static_cast<ssize_t>(length);
}

namespace {

using FileTests::codeAsNobody;
using FileTests::modeOf;

class ReplaceFileTest : public FileTests::FileTest {};

TEST_F(ReplaceFileTest, ReplaceFileLeavesTheWholeNewFileWithItsModeAndNoTemporary) {
    const std::string path = write("status", "an older and longer content");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // The new mode 0640 differs from the old file's 0644, so the mode check shows the given mode
    // is applied, not carried over from the replaced file.
    const FSUtils::ReplaceFileOutcome outcome = FSUtils::replaceFile(path, "new", 0640);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    // Three bytes for "new"; the old content is longer, so reading back "new" also shows nothing
    // of the old file remains.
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
    // The inner entry makes "taken" a non-empty directory; renaming a file onto a directory fails.
    ASSERT_EQ(::mkdir((dir_ + "/sub/taken/inner").c_str(), 0700), 0);
    const FSUtils::ReplaceFileOutcome onDirectory =
        FSUtils::replaceFile(dir_ + "/sub/taken", "x", 0600);
    EXPECT_EQ(onDirectory.failedStep, FSUtils::ReplaceFileOutcome::kRename);
    ASSERT_TRUE(FSUtils::listDirectory(dir_ + "/sub", FSUtils::kListAll, entries));
    // Only "taken" is left in sub, so the temporary was removed after the failed rename.
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ReplaceFileTest, ReplacedSecretIsNeverReadableByOthersWhileWritten) {
    // The temporary file exists before its final mode is set; it must be private from the start.
    const std::string path = dir_ + "/secret";
    // The directory is opened to others, so only the file's own mode can refuse them.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const FSUtils::ReplaceFileOutcome outcome = FSUtils::replaceFile(path, "key", 0600);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(modeOf(path), 0600u);
    const int code = codeAsNobody([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        return fd >= 0 ? 0 : errno;
    });
    // The skip message gives -1001 as codeAsNobody's sign that it could not switch users.
    if (code == -1001) {
        GTEST_SKIP() << "cannot switch to user nobody here";
    }
    EXPECT_EQ(code, EACCES);
}

// Going by the table, only a regular file we own, named with a leading dot, a non-empty base,
// ".tmp-" and six letters or digits, counts as a leftover. A missing dot, a five-character suffix,
// a hyphen in the suffix, a symlink, another owner or a directory each keep the entry.
TEST_F(ReplaceFileTest, OnlyTheAgentsOwnReplacementTemporariesAreRemovedAsLeftovers) {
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
             // Changing the owner needs root; a failing ASSERT inside the lambda only leaves the
             // lambda, but the test still fails.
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
        // pathOrLinkExists counts the symlink itself, so a removed link and a followed link can be
        // told apart.
        EXPECT_EQ(FSUtils::pathOrLinkExists(dir_ + "/" + c.name), !c.removed) << c.name;
    }
    // The link's target survives, so removal acted on the link name only.
    EXPECT_TRUE(FSUtils::pathExists(other));

    // A process killed between creating its temporary file and renaming it: the file-size limit
    // ends it with SIGXFSZ in the middle of the write.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        // 1024 bytes is below the 4096-byte content, so the write crosses the limit before any
        // rename.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)FSUtils::replaceFile(dir_ + "/state", std::string(4096, 'y'), 0640);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // The target never appears, since the rename never happened.
    EXPECT_FALSE(FSUtils::pathOrLinkExists(dir_ + "/state"));
    removed.clear();
    EXPECT_EQ(FSUtils::removeReplaceLeftovers(dirFd.get(), &removed), 1u);
    ASSERT_EQ(removed.size(), 1u);
    // The leftover is named from the target: ".state.tmp-" and then the drawn suffix.
    EXPECT_EQ(removed[0].rfind(".state.tmp-", 0), 0u) << removed[0];
    EXPECT_TRUE(FSUtils::isReplaceTemporaryName(removed[0]));
}

// The cases show at most 100 draws: with 99 taken draws the 100th gives a free name, and with 100
// every draw hits the planted file and the create step fails with EEXIST.
TEST_F(ReplaceFileTest, ATakenTemporaryNameIsDrawnAgainAHundredTimesAtMost) {
    struct Case {
        int takenDraws;  // draws that give the name planted beside the target
        bool replaced;
    };
    const Case cases[] = {{1, true}, {99, true}, {100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.takenDraws);
        const std::string target = write("status", "old");
        const std::string planted = write(".status.tmp-AAAAAA", "planted");
        gDraws = 0;
        gTakenDraws = c.takenDraws;
        gScripted = true;
        const FSUtils::ReplaceFileOutcome outcome = FSUtils::replaceFile(target, "new", 0600);
        // Cleared before any assertion, so an ASSERT returning early cannot leave later file
        // operations on scripted bytes.
        gScripted = false;

        std::string text;
        ASSERT_TRUE(FSUtils::readFile(planted, 100, text).ok());
        EXPECT_EQ(text, "planted") << "a taken name is never written";
        ASSERT_TRUE(FSUtils::readFile(target, 100, text).ok());
        if (c.replaced) {
            EXPECT_TRUE(outcome.ok()) << outcome.error;
            EXPECT_EQ(text, "new");
        } else {
            EXPECT_EQ(outcome.failedStep, FSUtils::ReplaceFileOutcome::kCreate);
            EXPECT_EQ(outcome.error, EEXIST);
            EXPECT_EQ(text, "old");
        }
        // Removes the planted file so the next case plants it again; write rewrites the target.
        fs::remove(planted);
    }
}

}  // namespace
