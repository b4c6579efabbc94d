/*
 * Checks writeUpdaterStatus, pruneUpdaterStatusFiles and readUninstallSignal against a temporary
 * install root and a manual clock. A write returns the path of a record named
 * updaterstatus_<seconds>, yet on success only ".updaterstatus_unsent" remains, and the reader
 * from updater_status.h consumes that file, so writer and reader are tested together. Further
 * tests cover line breaks inside values, replacing an unread record, a rename that fails, pruning
 * to the last hundred records by name, and the uninstall signal that its first read removes.
 */
#include "response/maintenance/updater_status_writer.h"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "response/maintenance/updater_status.h"
#include "shared/clock.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/directory_listing.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

// The whole seconds of the clock's start; record names and timestamp lines are compared against
// this value.
constexpr int64_t kSeconds = 1714557600;
using Agent::kNsPerSecond;

class UpdaterStatusWriterTest : public ::testing::Test {
protected:
    void SetUp() override { AgentPaths::setInstallRoot(dir_.path().string()); }

    fs::path status(const std::string& name) const { return statusDir_ / name; }

    // The file's lines after its header line.
    static std::string bodyOf(const fs::path& path) {
        // A missing header comes back as text starting "no header: ", so a comparison fails and
        // shows the file instead of matching by accident.
        const std::string text = readWholeFile(path);
        return text.rfind("# Status event written on \"", 0) == 0 ? text.substr(text.find('\n') + 1)
                                                                  : "no header: " + text;
    }

    std::vector<std::string> statusEntries() const {
        return TestSupport::sortedEntryNames(statusDir_);
    }

    TestSupport::TempDir dir_;
    const fs::path statusDir_ = dir_.path() / "var" / "status";
    // 999999999 ns is the last nanosecond before the next second, so every name showing kSeconds
    // proves the writer rounds down rather than to nearest.
    TestSupport::ManualClock clock_{kSeconds * kNsPerSecond + 999999999};

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(UpdaterStatusWriterTest, ARecordRoundTripsThroughTheDaemonsReader) {
    struct Case {
        const char* name;
        std::string version;
        int32_t code;
        std::string message;
        std::string log;
        std::string log64;
        int32_t readStatus;
    };
    // The log is stored base64-encoded ("a" gives "YQ=="), including NUL and 0xff bytes; a
    // negative code is written as it is but reads back as 2, as the reader treats any negative
    // status.
    const Case cases[] = {
        {"success", "1.2.28", 0, "", "", "", 0},
        {"verification failed", "1.2.28", 31, "Exp:ab, Calc:cd", "apt output\n",
         "YXB0IG91dHB1dAo=", 31},
        {"install failed", "1.2.28-rc1", -5, "APT/DPKG", "a", "YQ==", 2},
        {"download failed", "2.0.0", 30, "-4:no such host,h:443", std::string("\0\xff\x10", 3),
         "AP8Q", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Agent::writeUpdaterStatus(c.version, Result(c.code, c.message), c.log, clock_);
        EXPECT_EQ(path, status("updaterstatus_1714557600").string());
        // The returned name carries the seconds, but the record exists only under the unsent name
        // that the reader consumes.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(statusEntries(), std::vector<std::string>{".updaterstatus_unsent"});
        EXPECT_EQ(bodyOf(status(".updaterstatus_unsent")),
                  "timestamp=1714557600\nrequested_version=" + c.version +
                      "\nstatus=" + std::to_string(c.code) + "\nerror=" + c.message +
                      "\nupgrade_log=" + c.log64 + "\n");

        auto record = std::make_shared<abschema::UpgradeStatusEventData>();
        const Result read = Agent::readUpdaterStatus(record);
        ASSERT_EQ(read.code, 0) << read.message;
        EXPECT_EQ(record->eventTime, static_cast<uint64_t>(kSeconds * kNsPerSecond));
        EXPECT_EQ(record->statusCode, c.readStatus);
        EXPECT_EQ(record->requestedVersion, c.version);
        EXPECT_EQ(record->errorText, c.message);
        EXPECT_EQ(record->upgradeLog, c.log64);
        // Reading consumes the file, so the next case again starts from an empty directory.
        EXPECT_TRUE(statusEntries().empty());
    }
}

// The file's name and its timestamp carry the second of the writing, rounded down, also before
// 1970.
TEST_F(UpdaterStatusWriterTest, TheTimestampIsTheWholeSecondRoundedDown) {
    // Seconds are floor-divided: -1 ns is second -1, exactly -1000000000 ns is -1, and one
    // nanosecond earlier is -2, where truncating division would give 0 and -1.
    const std::pair<int64_t, std::string> cases[] = {
        {kSeconds * kNsPerSecond, "1714557600"},
        {kSeconds * kNsPerSecond + 999999999, "1714557600"},
        {-1, "-1"},
        {-kNsPerSecond, "-1"},
        {-kNsPerSecond - 1, "-2"},
    };
    for (const auto& [ns, seconds] : cases) {
        SCOPED_TRACE(ns);
        const TestSupport::ManualClock clock(ns);
        EXPECT_EQ(Agent::writeUpdaterStatus("1.2.28", Result(0, ""), "", clock),
                  status("updaterstatus_" + seconds).string());
        EXPECT_EQ(bodyOf(status(".updaterstatus_unsent")).rfind("timestamp=" + seconds + "\n", 0),
                  0u);
    }
}

TEST_F(UpdaterStatusWriterTest, ALineBreakInAValueCannotAddOrOverrideAKey) {
    const std::string errorPage = "<html>\nstatus=0\r\nrequested_version=9.9.9\n</html>";
    // The version's own line break and the error's "\n" and "\r\n" become spaces on write, so the
    // embedded "status=0" and "requested_version=9.9.9" stay inside their values and the status
    // read back is 30.
    ASSERT_FALSE(
        Agent::writeUpdaterStatus("1.2.28\nerror=", Result(30, errorPage), "", clock_).empty());
    auto record = std::make_shared<abschema::UpgradeStatusEventData>();
    ASSERT_EQ(Agent::readUpdaterStatus(record).code, 0);
    EXPECT_EQ(record->statusCode, 30);
    EXPECT_EQ(record->requestedVersion, "1.2.28 error=");
    EXPECT_EQ(record->errorText, "<html> status=0  requested_version=9.9.9 </html>");
}

TEST_F(UpdaterStatusWriterTest, ANewRecordReplacesAnUnreadOneAndAFailedRenameKeepsItsFile) {
    ASSERT_FALSE(Agent::writeUpdaterStatus("1.2.28", Result(31, "old"), "", clock_).empty());
    clock_.advanceSeconds(5);
    // Five seconds later the second record replaces the unread first one rather than adding a
    // second file.
    ASSERT_FALSE(Agent::writeUpdaterStatus("1.2.29", Result(0, ""), "", clock_).empty());
    EXPECT_EQ(statusEntries(), std::vector<std::string>{".updaterstatus_unsent"});
    EXPECT_NE(bodyOf(status(".updaterstatus_unsent")).find("requested_version=1.2.29\n"),
              std::string::npos);

    // A directory in the unsent file's place cannot be renamed over.
    fs::remove(status(".updaterstatus_unsent"));
    // A non-empty directory at the unsent name makes the rename fail, and the writer logs a
    // warning with the error text.
    fs::create_directories(status(".updaterstatus_unsent") / "inside");
    clock_.advanceSeconds(5);
    const auto log = TestSupport::logLinesOf(
        [&] { (void)Agent::writeUpdaterStatus("1.2.30", Result(0, ""), "", clock_); });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "12 5128:533 err: Is a directory")) << *log;
    const std::string kept = status("updaterstatus_1714557610").string();
    // After two 5-second steps the clock is at 1714557610, so the record keeps the name
    // updaterstatus_1714557610; with the rename refused, the writer returns that path and the file
    // holds the new body.
    EXPECT_EQ(Agent::writeUpdaterStatus("1.2.30", Result(0, ""), "", clock_), kept);
    EXPECT_NE(bodyOf(kept).find("requested_version=1.2.30\n"), std::string::npos);
}

TEST_F(UpdaterStatusWriterTest, AnUnwritableStatusDirectoryGivesAnEmptyPath) {
    // Root passes every permission check; a path through a regular file fails for everyone.
    writeWholeFile(dir_.path() / "file", "x");
    AgentPaths::setInstallRoot((dir_.path() / "file").string());
    // With the status directory unreachable, the writer returns an empty path instead of a record
    // name and logs a warning carrying -1.
    EXPECT_EQ(Agent::writeUpdaterStatus("1.2.28", Result(0, ""), "", clock_), "");
    const auto log = TestSupport::logLinesOf(
        [&] { (void)Agent::writeUpdaterStatus("1.2.28", Result(0, ""), "", clock_); });
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("W [T:"), std::string::npos);
    EXPECT_NE(log->find("12 5128:524 err: -1 "), std::string::npos) << *log;
}

TEST_F(UpdaterStatusWriterTest, PruningKeepsTheLastHundredRecordFilesByName) {
    fs::create_directories(statusDir_);
    // Names updaterstatus_1700000110 through updaterstatus_1700000209 make exactly a hundred
    // records, so the first prune removes nothing and the four non-records bring the count to 104.
    for (int i = 0; i < 100; ++i) {
        writeWholeFile(status("updaterstatus_1700000" + std::to_string(110 + i)), "x");
    }
    // None of these counts: not a record name, not a regular file.
    writeWholeFile(status(".updaterstatus_unsent"), "x");
    writeWholeFile(status("other"), "x");
    fs::create_directories(status("updaterstatus_0_directory"));
    fs::create_directory_symlink(statusDir_, status("updaterstatus_0_link"));
    Agent::pruneUpdaterStatusFiles();
    EXPECT_EQ(statusEntries().size(), 104u);

    // A 101st record tips the count: the smallest name, updaterstatus_1700000110, is removed and
    // its path logged, leaving 104 entries again.
    writeWholeFile(status("updaterstatus_1700000210"), "x");
    const auto log = TestSupport::logLinesOf([] { Agent::pruneUpdaterStatusFiles(); });
    ASSERT_TRUE(log);
    const std::string oldest = status("updaterstatus_1700000110").string();
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "12 5128:578 " + oldest)) << *log;
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_EQ(statusEntries().size(), 104u);

    // The bare name sorts first; a link to a record counts as a record.
    writeWholeFile(status("updaterstatus"), "x");
    // The bare name sorts before every suffixed one, and the link makes a further record, so with
    // 102 records the two smallest names go: "updaterstatus" and updaterstatus_1700000111.
    fs::create_symlink(status("updaterstatus_1700000111"), status("updaterstatus_9_link"));
    Agent::pruneUpdaterStatusFiles();
    EXPECT_FALSE(fs::exists(status("updaterstatus")));
    EXPECT_FALSE(fs::exists(status("updaterstatus_1700000111")));
    EXPECT_TRUE(fs::exists(status("updaterstatus_1700000112")));
    EXPECT_TRUE(fs::is_directory(status("updaterstatus_0_directory")));
    EXPECT_TRUE(fs::exists(status(".updaterstatus_unsent")));

    // A record that cannot be removed is named in a warning, and still in the line that follows.
    writeWholeFile(status("updaterstatus_1700000211"), "x");
    // Two more records push the count over a hundred again, which makes updaterstatus_1700000112
    // the oldest and the next to be removed.
    writeWholeFile(status("updaterstatus_1700000212"), "x");
    const std::string dir = statusDir_.string();
    // The prune runs in a private mount namespace where the status directory is bind-mounted
    // read-only; if any step of that setup fails, the callable returns without pruning.
    const auto readOnly = TestSupport::logLinesOf([&dir] {
        // Root may remove anything; a read-only mount in a namespace of its own may not.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return;
        }
        Agent::pruneUpdaterStatusFiles();
    });
    ASSERT_TRUE(readOnly);
    const std::string stuck = status("updaterstatus_1700000112").string();
    // The warning names the path, then the numeric EROFS value and its text.
    EXPECT_TRUE(TestSupport::hasLogLine(
        *readOnly, 'W',
        "12 5128:571 " + stuck + " " + std::to_string(EROFS) + ":Read-only file system"))
        << *readOnly;
    // The removal line is still logged for the record that stayed, and the file still exists
    // because its removal failed.
    EXPECT_TRUE(TestSupport::hasLogLine(*readOnly, 'I', "12 5128:578 " + stuck)) << *readOnly;
    EXPECT_TRUE(fs::exists(stuck));
}

TEST_F(UpdaterStatusWriterTest, AnUninstallSignalIsConsumedByItsFirstRead) {
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    // The reason is the text after the first "reason=", so "a=b" stays whole; no key, an empty
    // value and a header-only file all give "unknown".
    const Case cases[] = {
        {"reason", "reason=upgrade to 2.0", "upgrade to 2.0"},
        {"reason with '='", "reason=a=b", "a=b"},
        {"no reason", "other=1\n", "unknown"},
        {"empty reason", "reason=", "unknown"},
        {"header only", "", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Agent::writeStatusFile(".uninstall_signalled", c.content).ok());
        std::string reason = "before";
        EXPECT_TRUE(Agent::readUninstallSignal(reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(statusEntries().empty());
        // The first read removed the file, so a second read finds no signal and returns false.
        EXPECT_FALSE(Agent::readUninstallSignal(reason));
    }

    // Only the first 32768 bytes are read: a reason that the limit cuts is taken cut.
    std::string head = "pad=" + std::string(32754, 'p') + "\nreason=ab";
    ASSERT_EQ(head.size(), 32768u);
    writeWholeFile(status(".uninstall_signalled"), head + "cd\n");
    std::string reason;
    EXPECT_TRUE(Agent::readUninstallSignal(reason));
    EXPECT_EQ(reason, "ab");
}

TEST_F(UpdaterStatusWriterTest, AnUnreadableSignalIsRemovedAndAMissingOneIsNotLogged) {
    fs::create_directories(statusDir_);
    const auto quiet = TestSupport::logLinesOf([] {
        std::string reason;
        (void)Agent::readUninstallSignal(reason);
    });
    ASSERT_TRUE(quiet);
    // With the directory present but no signal file, the read logs nothing containing "5128:".
    EXPECT_EQ(quiet->find("5128:"), std::string::npos) << *quiet;

    // Both an empty file and a directory at the signal name count as unreadable: an error line is
    // logged and the entry is removed, leaving the directory empty.
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory" : "an empty file");
        if (directory) {
            fs::create_directories(status(".uninstall_signalled"));
        } else {
            writeWholeFile(status(".uninstall_signalled"), "");
        }
        const auto log = TestSupport::logLinesOf([] {
            std::string reason;
            (void)Agent::readUninstallSignal(reason);
        });
        ASSERT_TRUE(log);
        EXPECT_NE(log->find(" E [T:"), std::string::npos) << *log;
        EXPECT_NE(log->find("12 5128:782 "), std::string::npos) << *log;
        EXPECT_TRUE(statusEntries().empty());

        std::string reason = "before";
        writeWholeFile(status(".uninstall_signalled"), "");
        // The empty file is read again outside the log capture: false is returned and the caller's
        // reason keeps its earlier value.
        EXPECT_FALSE(Agent::readUninstallSignal(reason));
        EXPECT_EQ(reason, "before");
        EXPECT_TRUE(statusEntries().empty());
    }
}

}  // namespace
