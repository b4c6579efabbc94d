// The authentication-log reader on real log files: which log it follows, that it reports each
// sudo entry once, from the module's start on and across rotation, and that it stops at once.

#include "capture/logins/auth_log_reader_impl.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/logins/followed_file.h"
#include "capture/process/process_info_cache.h"
#include "records/auth_event_data.h"
#include "shared/scoped_fd.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/held_release.h"
#include "tests/support/log_tap.h"
#include "tests/support/manual_clock.h"
#include "tests/support/reader_run.h"
#include "tests/support/recording_sink.h"
#include "tests/support/refused_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sudo entry by `user`, one line with its line feed.
std::string sudoLine(const std::string& user) {
    return "Jan  5 10:00:00 web1 sudo:  " + user + " : TTY=pts/0 ; PWD=/home/" + user +
           " ; USER=root ; COMMAND=/usr/bin/id\n";
}

void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
}

class AuthLogReaderTest : public ::testing::Test {
protected:
    Agent::AuthLogReaderOptions options() const {
        Agent::AuthLogReaderOptions result;
        result.securePath = secure_.string();
        result.authLogPath = authLog_.string();
        return result;
    }

    TestSupport::TempDir dir_;
    const fs::path secure_ = dir_ / "secure";
    const fs::path authLog_ = dir_ / "auth.log";
    TestSupport::RecordingSink sink_;
    TestSupport::ManualClock clock_;
    ProcessInfoCache processes_{clock_};
};

TEST_F(AuthLogReaderTest, EntriesPresentAtStartAreNotReportedAndNewOnesAreReportedOnce) {
    append(authLog_, sudoLine("old1") + sudoLine("old2"));
    // A line still being written when the module starts is reported once it is complete.
    const std::string late = sudoLine("late");
    append(authLog_, late.substr(0, 30));
    Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, options());
    ASSERT_TRUE(reader.chooseLogPath().ok());
    reader.skipExisting();
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_TRUE(sink_.records().empty());

    append(authLog_, late.substr(30));
    append(authLog_, "Jan  5 10:00:01 web1 CRON[5]: pam_unix(cron:session): session opened\n");
    const std::string next = sudoLine("next");
    append(authLog_, next.substr(0, next.size() - 1));  // no line end yet
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{"late"});
    append(authLog_, "\n");
    ASSERT_TRUE(reader.readLogFile());
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_EQ(sink_.authUsernames(), (std::vector<std::string>{"late", "next"}));
}

// A sudo line hidden in the tail of a line too long for the reader gives no record; the next
// line is read as ever.
TEST_F(AuthLogReaderTest, ASudoLineInTheTailOfAnOverLongLineGivesNoRecord) {
    append(authLog_, "");
    Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, options());
    ASSERT_TRUE(reader.chooseLogPath().ok());
    reader.skipExisting();
    append(authLog_, std::string(Agent::FollowedFile::kMaxLineBytes, 'x') + sudoLine("forged"));
    append(authLog_, sudoLine("ops"));
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{"ops"});
}

// A log that vanishes under the reader, and one that cannot be read (a folder in its place), are
// logged with their lines; the reader then chooses its log again.
TEST_F(AuthLogReaderTest, ALogThatVanishesOrCannotBeReadIsLogged) {
    append(authLog_, sudoLine("ops"));
    const auto log = TestSupport::logLinesOf([&] {
        Agent::AuthLogReaderImpl gone(sink_, processes_, clock_, options());
        if (gone.chooseLogPath().ok()) {
            fs::remove(authLog_);
            (void)gone.readLogFile();
        }
        fs::create_directory(secure_);
        Agent::AuthLogReaderImpl unreadable(sink_, processes_, clock_, options());
        if (unreadable.chooseLogPath().ok()) {
            (void)unreadable.readLogFile();
        }
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "11 1e2b9:300 " + authLog_.string() + ": "))
        << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "11 1e2b9:313 ")) << *log;
}

// Which line a failure gives depends on the step that failed, not on the error: a log whose
// folder may not be searched fails the look-up with EACCES (line 300, with the path), and one that
// may be looked up but not opened fails the open with EACCES (line 313).
TEST_F(AuthLogReaderTest, AFailedLookUpAndAFailedOpenGiveTheirOwnLinesWhateverTheError) {
    std::string why;
    const std::optional<uid_t> refused = TestSupport::refusedUser(why);
    if (!refused) {
        GTEST_SKIP() << why;
    }
    const uid_t uid = *refused;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const fs::path closedFolder = dir_ / "closed";
    const fs::path openFolder = dir_ / "open";
    for (const fs::path& folder : {closedFolder, openFolder}) {
        fs::create_directory(folder);
        append(folder / "auth.log", sudoLine("ops"));
        ASSERT_EQ(::chmod((folder / "auth.log").c_str(), 0600), 0);
    }
    ASSERT_EQ(::chmod(closedFolder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(openFolder.c_str(), 0755), 0);
    const struct {
        fs::path log;
        std::string line;
    } cases[] = {
        {closedFolder / "auth.log", "11 1e2b9:300 " + (closedFolder / "auth.log").string() + ": " +
                                        std::generic_category().message(EACCES)},
        {openFolder / "auth.log", "11 1e2b9:313 " + std::generic_category().message(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        Agent::AuthLogReaderOptions paths = options();
        paths.authLogPath = c.log.string();
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, paths);
            if (!reader.chooseLogPath().ok()) {
                return "no log chosen";
            }
            // Only the effective id: the child still ends as root would.
            if (::seteuid(uid) != 0) {
                return "seteuid failed";
            }
            return reader.readLogFile() ? "read" : "failed";
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, "failed");
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', c.line)) << run->log;
        EXPECT_EQ(TestSupport::countMatches(run->log, " 1e2b9:3"), 1u) << run->log;
    }
}

TEST_F(AuthLogReaderTest, RotatedLogIsFollowedWithoutLossOrRepeat) {
    struct Case {
        const char* name;
        // Rotates `log`; `old` names the rotated copy where there is one.
        void (*rotate)(const fs::path& log, const fs::path& old);
        bool readBeforeNewEntries;  // the reader looks between the rotation and the next entry
        bool writerStaysOnOldFile;  // the writer appends once more to the old file
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"renamed and created anew, the writer reopens later",
         [](const fs::path& log, const fs::path& old) {
             fs::rename(log, old);
             append(log, "");
         },
         true,
         true,
         {"a", "b", "c", "d"}},
        // The reader looks twice while the name is missing; the old file still grows between.
        {"renamed, the writer appends to the old file before the new one exists",
         [](const fs::path& log, const fs::path& old) { fs::rename(log, old); },
         true,
         true,
         {"a", "b", "c", "d"}},
        {"removed, written anew after a look",
         [](const fs::path& log, const fs::path&) { fs::remove(log); },
         true,
         false,
         {"a", "b", "d"}},
        // The copy keeps b; the truncated log is written to the same length again.
        {"copied and truncated",
         [](const fs::path& log, const fs::path& old) {
             fs::copy_file(log, old);
             fs::resize_file(log, 0);
         },
         false,
         false,
         {"a", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path log = dir / "auth.log";
        const fs::path old = dir / "auth.log.1";
        TestSupport::RecordingSink sink;
        Agent::AuthLogReaderOptions paths;
        paths.securePath = (dir / "secure").string();
        paths.authLogPath = log.string();
        Agent::AuthLogReaderImpl reader(sink, processes_, clock_, paths);
        append(log, "");
        ASSERT_TRUE(reader.chooseLogPath().ok());
        reader.skipExisting();
        // Reads as the worker does: a failed read chooses the log again.
        const auto look = [&] {
            if (!reader.readLogFile()) {
                (void)reader.chooseLogPath();
            }
        };

        append(log, sudoLine("a"));
        look();
        append(log, sudoLine("b"));  // after the last look, before the rotation
        c.rotate(log, old);
        if (c.readBeforeNewEntries) {
            look();
        }
        if (c.writerStaysOnOldFile) {
            // Its last words, without a line end: complete, as the file will not grow again.
            const std::string last = sudoLine("c");
            append(old, last.substr(0, last.size() - 1));
            if (!fs::exists(log)) {
                look();
            }
        }
        append(log, sudoLine("d"));
        look();
        look();
        EXPECT_EQ(sink.authUsernames(), c.reported);
    }
}

// The writer's last lines before a rotation that makes no new log are read on the next look, not
// after the wait for a missing log.
TEST_F(AuthLogReaderTest, ARunningReaderReadsTheLastLinesOfALogRenamedWithoutANewOne) {
    append(authLog_, sudoLine("before"));
    Agent::AuthLogReaderOptions slow = options();
    slow.passIntervalMs = 1000;  // the first look comes long after the rotation below
    slow.missingIntervalMs = 3'600'000;
    Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, slow);
    ASSERT_TRUE(reader.start());
    append(authLog_, sudoLine("last"));
    fs::rename(authLog_, dir_ / "auth.log.1");
    EXPECT_TRUE(sink_.waitForRecords(1, 30s));
    EXPECT_TRUE(reader.stop());
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{"last"});
}

TEST_F(AuthLogReaderTest, SecureIsPreferredAndALogThatAppearsLaterIsReadFromItsStart) {
    Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, options());
    const Result none = reader.chooseLogPath();
    EXPECT_EQ(none.code, -1);
    EXPECT_EQ(reader.logPath(), "");
    reader.skipExisting();

    append(authLog_, sudoLine("first"));
    ASSERT_TRUE(reader.chooseLogPath().ok());
    EXPECT_EQ(reader.logPath(), authLog_.string());
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{"first"});

    append(secure_, sudoLine("secure"));
    ASSERT_TRUE(reader.chooseLogPath().ok());
    EXPECT_EQ(reader.logPath(), secure_.string());
    ASSERT_TRUE(reader.readLogFile());
    EXPECT_EQ(sink_.authUsernames(), (std::vector<std::string>{"first", "secure"}));
}

// After its stop the reader reads no more: decided once a reader started later has read a line
// written after the stopped one's last chance.
TEST_F(AuthLogReaderTest, AStoppedReaderReadsNothingMore) {
    append(authLog_, sudoLine("before"));
    Agent::AuthLogReaderOptions fast = options();
    fast.passIntervalMs = 20;
    Agent::AuthLogReaderImpl stopped(sink_, processes_, clock_, fast);
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(stopped.stop());
    append(authLog_, sudoLine("after-stop"));

    TestSupport::RecordingSink laterSink;
    Agent::AuthLogReaderImpl later(laterSink, processes_, clock_, fast);
    ASSERT_TRUE(later.start());
    append(authLog_, sudoLine("later"));
    ASSERT_TRUE(laterSink.waitForRecords(1, 10s));
    EXPECT_TRUE(later.stop());
    EXPECT_EQ(laterSink.authUsernames(), std::vector<std::string>{"later"});
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{});
}

// While no log exists the reader says so at each look and looks again only after its long
// interval. A log it then finds is read at every pass, also while its reads fail (a folder in its
// place): a log that exists is no missing log.
TEST_F(AuthLogReaderTest, WithoutALogTheReaderLooksAtItsLongIntervalAndThenReadsAtEveryPass) {
    constexpr auto kLongInterval = 1000ms;
    for (const bool folderAppears : {false, true}) {
        SCOPED_TRACE(folderAppears ? "a folder appears in the log's place" : "no log at all");
        TestSupport::TempDir dir;
        Agent::AuthLogReaderOptions paths;
        paths.securePath = (dir / "secure").string();
        paths.authLogPath = (dir / "auth.log").string();
        paths.passIntervalMs = 20;
        paths.missingIntervalMs = static_cast<int>(kLongInterval.count());
        const auto log = TestSupport::logLinesOf([&] {
            TestSupport::LogTap tap;
            Agent::AuthLogReaderImpl reader(sink_, processes_, clock_, paths);
            if (!reader.start()) {
                return;
            }
            if (folderAppears) {
                // Once the first look has found nothing and the reader waits its long interval,
                // so that the folder is found at the second look.
                ASSERT_TRUE(tap.waitForLines("1e2b9:514 ", 1, 30s));
                const pid_t worker = tap.linesWith("1e2b9:514 ")[0].thread;
                ASSERT_TRUE(TestSupport::waitUntilThreadBlocks(worker, 30s));
                fs::create_directory(paths.authLogPath);
                EXPECT_TRUE(tap.waitForLines("1e2b9:313 ", 5, 30s));
            } else {
                EXPECT_TRUE(tap.waitForLines("1e2b9:514 ", 3, 30s));
            }
            (void)reader.stop();
            // Waits never end early: each look without a log comes a long interval after the
            // one before.
            const auto looks = tap.linesWith("1e2b9:514 ");
            for (const auto gap : TestSupport::gapsBetween(looks)) {
                EXPECT_GE(gap, kLongInterval);
            }
            if (folderAppears) {
                // Found at the second look, never looked for again, and read at every pass
                // from then on, not at the long interval.
                EXPECT_EQ(looks.size(), 2u);
                const auto reads = TestSupport::gapsBetween(tap.linesWith("1e2b9:313 "));
                ASSERT_FALSE(reads.empty());
                EXPECT_LT(*std::min_element(reads.begin(), reads.end()), kLongInterval / 2);
            }
        });
        ASSERT_TRUE(log);
        ASSERT_TRUE(TestSupport::hasLogLine(*log, 'D', "11 1e2b9:535 module exit")) << *log;
        if (!folderAppears) {
            EXPECT_EQ(TestSupport::countMatches(*log, "1e2b9:3"), 0u) << "no read without a log";
        }
    }
}

TEST_F(AuthLogReaderTest, RunningReaderReportsAndEndsAtOnceWhenDestroyed) {
    struct Case {
        const char* name;
        bool logExists;
        bool moduleThread;  // false: only init() ran, as when the module's thread never came
    };
    for (const Case& c : {Case{"log present", true, true}, Case{"no log: the long wait", false, true},
                          Case{"init without the module's thread", true, false}}) {
        SCOPED_TRACE(c.name);
        const auto log = TestSupport::logLinesOf([&] {
            const auto run = std::make_shared<TestSupport::ReaderRun<Agent::AuthLogReaderImpl>>();
            Agent::AuthLogReaderOptions options;
            options.securePath = (run->dir / "secure").string();
            options.authLogPath = (run->dir / "auth.log").string();
            options.passIntervalMs = 20;
            options.missingIntervalMs = 3'600'000;
            if (c.logExists) {
                append(options.authLogPath, sudoLine("before"));
            }
            run->reader = std::make_unique<Agent::AuthLogReaderImpl>(run->sink, run->processes,
                                                                     run->clock, options);
            if (c.moduleThread) {
                ASSERT_TRUE(run->reader->start());
            } else {
                ASSERT_TRUE(run->reader->init());
            }
            if (c.logExists) {
                append(options.authLogPath, sudoLine("while-running"));
                EXPECT_TRUE(run->sink.waitForRecords(1, 10s));
            } else {
                // It has looked, found no log, and now sleeps its long wait.
                ASSERT_TRUE(run->tap.waitForLines("1e2b9:514 ", 1, 10s));
                EXPECT_TRUE(TestSupport::waitUntilThreadBlocks(
                    run->tap.linesWith("1e2b9:514 ").front().thread, 10s));
            }

            const auto begin = std::chrono::steady_clock::now();
            ASSERT_TRUE(TestSupport::endsWithin([run] { run->reader.reset(); }, 30s))
                << "the destruction hangs";
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
            const std::vector<std::string> expected =
                c.logExists ? std::vector<std::string>{"while-running"}
                            : std::vector<std::string>{};
            EXPECT_EQ(run->sink.authUsernames(), expected);
        });
        ASSERT_TRUE(log);
    }
}

// What a log holds when the reader starts was written before it started, whether the log could be
// opened then or only later (its mode let the agent in only after a change): it is skipped, and
// only what comes after is read. A log that did not exist at the start holds only new lines.
TEST(FollowedFile, ALogThatExistsAtTheStartIsReadFromItsEndEvenIfItCouldNotBeOpenedThen) {
    std::string why;
    const std::optional<uid_t> refused = TestSupport::refusedUser(why);
    if (!refused) {
        GTEST_SKIP() << why;
    }
    const uid_t uid = *refused;
    const struct {
        const char* name;
        bool existsAtStart;
        bool refusedAtStart;
        bool refusedAtFirstRead;  // a read still refused keeps the skip for the read that opens
        std::string expected;
    } cases[] = {
        {"opened at the start", true, false, false, "new|"},
        {"refused at the start", true, true, false, "new|"},
        {"refused at the start and at the first read", true, true, true, "new|"},
        {"missing at the start", false, false, false, "old|new|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path log = dir / "auth.log";
        if (c.existsAtStart) {
            append(log, "old\n");
            ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
        }
        const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
            Agent::FollowedFile file(log.string(), 0);
            // Only the effective id, taken back once the file was looked at.
            if (c.refusedAtStart && ::seteuid(uid) != 0) {
                return "seteuid failed";
            }
            std::string lines;
            const auto collect = [&](std::string_view line) {
                lines.append(line);
                lines += '|';
            };
            file.skipExisting();
            if (c.refusedAtFirstRead && file.readNew(collect).ok()) {
                return "read while refused";
            }
            if (c.refusedAtStart && ::seteuid(0) != 0) {
                return "seteuid back failed";
            }
            if (!c.existsAtStart) {
                append(log, "old\n");
            }
            const Result first = file.readNew(collect);
            append(log, "new\n");
            const Result second = file.readNew(collect);
            if (!first.ok() || !second.ok()) {
                return "read failed: " + first.message + second.message;
            }
            return lines;
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, c.expected) << run->log;
    }
}

// A file that takes the name at a rotation holds only new lines, also when it could not be opened
// at the switch (its mode let the agent in only after a change): it is read from its start once
// it opens.
TEST(FollowedFile, ANewFileRefusedAtTheSwitchIsReadFromItsStartOnceItOpens) {
    std::string why;
    const std::optional<uid_t> refused = TestSupport::refusedUser(why);
    if (!refused) {
        GTEST_SKIP() << why;
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path log = dir / "auth.log";
    append(log, "a\n");
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        Agent::FollowedFile file(log.string(), 0);
        std::string lines;
        const auto collect = [&](std::string_view line) {
            lines.append(line);
            lines += '|';
        };
        // Read as nobody throughout, except where root gives the new file its mode.
        if (::seteuid(*refused) != 0) {
            return "seteuid failed";
        }
        if (!file.readNew(collect).ok()) {
            return "first read failed";
        }
        if (::seteuid(0) != 0) {
            return "seteuid back failed";
        }
        fs::rename(log, dir / "auth.log.1");
        append(log, "b\n");
        if (::chmod(log.c_str(), 0600) != 0 || ::seteuid(*refused) != 0) {
            return "mode or seteuid failed";
        }
        if (file.readNew(collect).ok()) {
            return "read while refused";
        }
        if (::seteuid(0) != 0 || ::chmod(log.c_str(), 0644) != 0 || ::seteuid(*refused) != 0) {
            return "mode or seteuid failed";
        }
        if (!file.readNew(collect).ok()) {
            return "read failed";
        }
        return lines;
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "a|b|") << run->log;
}

// What one read of a followed file hands on, a line a word: "<N bytes>" for a long line.
std::vector<std::string> readLines(Agent::FollowedFile& file) {
    std::vector<std::string> lines;
    const Result read = file.readNew([&](std::string_view line) {
        lines.emplace_back(line.size() > 80 ? "<" + std::to_string(line.size()) + " bytes>"
                                            : std::string(line));
    });
    EXPECT_TRUE(read.ok()) << read.message;
    return lines;
}

// A line of at most the bound is handed on whole, wherever the reads cut it; a longer one gives
// nothing, up to its line feed, whether it is read at once, as it is written or from the middle
// when the reading starts: no piece of it, its tail least of all, passes for a line of its own.
TEST(FollowedFile, ALineLongerThanTheBoundGivesNothingUpToItsLineFeed) {
    constexpr size_t kBound = Agent::FollowedFile::kMaxLineBytes;
    static_assert(kBound == 64 * 1024);
    const std::string atBound = "<65536 bytes>";
    const auto x = [](size_t count) { return std::string(count, 'x'); };
    const std::string forged = sudoLine("forged");
    // Where the last write goes: the file truncated first, or a new file under the name.
    enum class Last { kAppended, kAfterTruncation, kInANewFile };
    struct Case {
        const char* name;
        bool existingSkipped;  // the first write is there when the reading starts
        std::vector<std::string> writes;  // a read after each
        std::vector<std::string> expected;
        Last last = Last::kAppended;
    };
    const Case cases[] = {
        {"just under", false, {x(kBound - 1) + "\nb\n"}, {"<65535 bytes>", "b"}},
        {"at the bound", false, {x(kBound) + "\nb\n"}, {atBound, "b"}},
        {"over", false, {x(kBound + 1) + "\nb\n"}, {"b"}},
        {"over, after a line", false, {"a\n" + x(kBound + 1) + "\nb\n"}, {"a", "b"}},
        {"a sudo line in the tail of a longer one", false, {"a\n" + x(kBound) + forged + "b\n"},
         {"a", "b"}},
        {"over by several reads", false, {x(4 * kBound) + "\nb\n"}, {"b"}},
        {"at the bound, its line feed written later", false, {x(kBound), "\nb\n"}, {atBound, "b"}},
        {"over, its tail written later", false, {x(kBound + 1), x(10), forged + "b\n"}, {"b"}},
        {"at the bound and unfinished when the reading starts", true,
         {"old\n" + x(kBound), "\nb\n"}, {atBound, "b"}},
        {"over and unfinished when the reading starts", true,
         {"old\n" + x(kBound + 1), forged + "b\n"}, {"b"}},
        {"the whole file over and unfinished when the reading starts", true,
         {x(kBound + 1), forged + "b\n"}, {"b"}},
        // An over-long line ends with its file's content.
        {"over and unfinished when the file is truncated", false, {x(kBound + 1), "b\n"}, {"b"},
         Last::kAfterTruncation},
        {"over and unfinished when a new file takes the name", false, {x(kBound + 1), "b\n"},
         {"b"}, Last::kInANewFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path log = dir / "auth.log";
        append(log, "");
        Agent::FollowedFile file(log.string(), 0);
        size_t write = 0;
        if (c.existingSkipped) {
            append(log, c.writes[write++]);
            file.skipExisting();
        }
        std::vector<std::string> lines;
        for (; write < c.writes.size(); ++write) {
            if (write + 1 == c.writes.size() && c.last == Last::kAfterTruncation) {
                fs::resize_file(log, 0);
            } else if (write + 1 == c.writes.size() && c.last == Last::kInANewFile) {
                fs::rename(log, dir / "auth.log.1");
            }
            append(log, c.writes[write]);
            for (std::string& line : readLines(file)) {
                lines.push_back(std::move(line));
            }
        }
        EXPECT_EQ(lines, c.expected);
    }
}

// A file renamed away with no new one under its name is read once more at the second look that
// finds the name missing, its unfinished last line included, and then let go: its writer may
// append until it reopens the name, but not for ever.
TEST(FollowedFile, AFileWhoseNameStaysMissingIsReadToItsEndAtTheSecondMissAndThenLetGo) {
    TestSupport::TempDir dir;
    const fs::path log = dir / "auth.log";
    const fs::path old = dir / "auth.log.1";
    append(log, "");
    Agent::FollowedFile file(log.string(), 0);
    const auto look = [&] {
        std::vector<std::string> lines;
        const Result read = file.readNew([&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(read.ok(), fs::exists(log));
        return lines;
    };
    append(log, "a\n");
    EXPECT_EQ(look(), std::vector<std::string>{"a"});
    fs::rename(log, old);
    EXPECT_EQ(look(), std::vector<std::string>{}) << "first miss";
    append(old, "b\nc");
    EXPECT_EQ(look(), (std::vector<std::string>{"b", "c"})) << "second miss";
    append(old, "x\n");
    EXPECT_EQ(look(), std::vector<std::string>{}) << "let go";
    append(log, "d\n");
    EXPECT_EQ(look(), std::vector<std::string>{"d"});
}

// A file whose reads end before its size, as when it is cut shorter between the status and the
// read, is read on from where the last read ended, not again from its start. A sysfs attribute
// gives a page as its size and holds one short line.
TEST(FollowedFile, AReadThatEndsBeforeTheFileSizeIsNotTakenForAFailure) {
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 64) {
        GTEST_SKIP() << path << " is not a page-sized attribute here";
    }
    Agent::FollowedFile file(path, 0);
    std::vector<std::string> lines;
    for (int look = 0; look < 3; ++look) {
        errno = ENOENT;  // as a look for a log that is missing leaves it
        const Result read = file.readNew([&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_TRUE(read.ok()) << "look " << look << ": " << read.message;
    }
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
}

// Each line is handed on once, whether the reads before it took a few bytes or many: what was
// read last is what tells a file appended to from one rewritten.
TEST(FollowedFile, LinesAreHandedOnOnceAfterShortAndLongReads) {
    TestSupport::TempDir dir;
    const fs::path log = dir / "auth.log";
    append(log, "");
    Agent::FollowedFile file(log.string(), 0);
    const std::string longLine(1000, 'x');
    append(log, "a\n");
    EXPECT_EQ(readLines(file), std::vector<std::string>{"a"});
    append(log, longLine + "\n");
    EXPECT_EQ(readLines(file), std::vector<std::string>{"<1000 bytes>"});
    append(log, "b\n");
    EXPECT_EQ(readLines(file), std::vector<std::string>{"b"});
}

// How many descriptors of this process are open on `file` (a path without symbolic links).
size_t descriptorsOn(const fs::path& file) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code unreadable;  // closed since it was listed
        if (fs::read_symlink(entry.path(), unreadable) == file) {
            ++count;
        }
    }
    return count;
}

// A file whose reads fail is let go, whether the reading started at its start or was to start at
// its end: no descriptor stays on it, and the file that then takes its name is read as the first
// one would have been. A sysfs attribute that refuses to be read stands behind a symbolic link.
TEST(FollowedFile, AFileThatCannotBeReadIsLetGoAndTheNextOneUnderItsNameIsRead) {
    const fs::path refusing = "/sys/class/net/lo/speed";
    int readError = 0;
    {
        const Agent::ScopedFd probe(::open(refusing.c_str(), O_RDONLY | O_CLOEXEC));
        char byte = 0;
        if (!probe || ::pread(probe.get(), &byte, 1, 0) >= 0) {
            GTEST_SKIP() << refusing << " is not an attribute whose reads fail here";
        }
        readError = errno;
    }
    const fs::path target = fs::canonical(refusing);
    const struct {
        const char* name;
        bool existingSkipped;
        std::vector<std::string> firstRead;  // of the file that then takes the name
    } cases[] = {
        {"read from its start", false, {"old"}},
        {"read from its end", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path log = dir / "auth.log";
        fs::create_symlink(refusing, log);
        Agent::FollowedFile file(log.string(), 0);
        if (c.existingSkipped) {
            file.skipExisting();
        } else {
            const Result read = file.readNew([](std::string_view) {});
            EXPECT_EQ(read.code, readError) << read.message;
            EXPECT_EQ(file.failedStep(), Agent::FollowedFile::Step::kRead);
        }
        EXPECT_EQ(descriptorsOn(target), 0u);
        fs::remove(log);
        append(log, "old\n");
        EXPECT_EQ(readLines(file), c.firstRead);
        append(log, "new\n");
        EXPECT_EQ(readLines(file), std::vector<std::string>{"new"});
    }
}

// A rotated file is let go at the switch even when what now bears the name cannot be opened: no
// descriptor stays on it while the reader waits for a file it can open.
TEST(FollowedFile, ARotatedFileIsLetGoWhenItsSuccessorCannotBeOpened) {
    TestSupport::TempDir dir;
    const fs::path log = dir / "auth.log";
    const fs::path old = dir / "auth.log.1";
    append(log, "a\n");
    Agent::FollowedFile file(log.string(), 0);
    EXPECT_EQ(readLines(file), std::vector<std::string>{"a"});
    fs::rename(log, old);
    append(old, "b\n");
    fs::create_directory(log);
    append(log / "x", "x\n");  // a directory that holds something has a size
    struct stat named {};
    ASSERT_EQ(::stat(log.c_str(), &named), 0);
    ASSERT_GT(named.st_size, 0);
    std::vector<std::string> lines;
    const Result read = file.readNew([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(read.code, EISDIR) << read.message;
    EXPECT_EQ(file.failedStep(), Agent::FollowedFile::Step::kOpen);
    EXPECT_EQ(lines, std::vector<std::string>{"b"});
    EXPECT_EQ(descriptorsOn(fs::canonical(old)), 0u);
    fs::remove_all(log);
    append(log, "c\n");
    EXPECT_EQ(readLines(file), std::vector<std::string>{"c"});
}

// An empty log at the start has no last line to seek to, and that is no failure, whatever error
// number an earlier call left behind.
TEST(FollowedFile, AnEmptyLogAtTheStartIsReadFromItsStart) {
    TestSupport::TempDir dir;
    const fs::path log = dir / "auth.log";
    append(log, "");
    Agent::FollowedFile file(log.string(), 0);
    errno = EACCES;  // as a refused open leaves it
    file.skipExisting();
    errno = EACCES;
    EXPECT_EQ(readLines(file), std::vector<std::string>{});
    append(log, "a\n");
    EXPECT_EQ(readLines(file), std::vector<std::string>{"a"});
}

// A last record that reads short (the file was cut shorter since it was examined) is a read
// failure, EIO, whatever error number an earlier call left behind, and what the file held at the
// start is not handed on as new. A sysfs attribute gives a page as its size and holds a few bytes.
TEST(FollowedFile, ALastRecordThatReadsShortIsAReadFailure) {
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 64) {
        GTEST_SKIP() << path << " is not a page-sized attribute here";
    }
    for (const int stale : {0, ENOENT, EACCES}) {
        SCOPED_TRACE(stale);
        Agent::FollowedFile file(path, 2);
        std::vector<std::string> records;
        errno = stale;
        file.skipExisting();
        errno = stale;
        const Result read =
            file.readNew([&](std::string_view record) { records.emplace_back(record); });
        EXPECT_EQ(read.code, EIO) << read.message;
        EXPECT_EQ(file.failedStep(), Agent::FollowedFile::Step::kRead);
        EXPECT_EQ(records, std::vector<std::string>{});
    }
}

}  // namespace
