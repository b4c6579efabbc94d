/*
 * Checks readUpdaterStatus, which parses the updater's unsent status file under var/status into an
 * upgrade status record and removes the file whatever the outcome. Each test points the agent
 * paths at a fresh temporary root. The table-driven test writes one content per case, reads it,
 * and checks the result code and message and every record field; the other tests cover a leftover
 * ".reading" copy being read before a newer file, the -7 result when there is no file, and -6 when
 * the directory cannot be examined.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/paths/agent_paths.h"
#include "response/maintenance/updater_status.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::writeWholeFile;

class UpdaterStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "var" / "status");
        AgentPaths::setInstallRoot(dir_.path().string());
    }
    fs::path statusFile() const { return dir_.path() / "var" / "status" / ".updaterstatus_unsent"; }

    TestSupport::TempDir dir_;

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

// One expected outcome: the Result's code and message, then every record field as it must stand
// after the read, including fields already filled before a parse error stopped it.
struct Case {
    const char* name;
    std::string content;
    int code;
    std::string message;
    uint64_t eventTime;
    int32_t statusCode;
    std::string requestedVersion;
    std::string errorText;
    std::string upgradeLog;
};

const std::string kHeader = "# Status event written on \"2024-05-01 10:00:00 GMT\"\n";

TEST_F(UpdaterStatusTest, FillsTheRecordOrNamesWhatIsWrongAndAlwaysRemovesTheFile) {
    // beforeLog is everything ahead of the log value, so the expected log is the rest of the
    // 32768-byte read limit: 32768 - beforeLog.size() of the 40000 'A's.
    const std::string bigLog(40000, 'A');
    const std::string beforeLog =
        kHeader + "timestamp=5\nrequested_version=2\nstatus=0\nupgrade_log=";
    // Status goes through stoi and timestamp through stol, the names the messages carry; digits
    // are taken up to the first non-digit, a negative status reads back as 2, and a timestamp
    // becomes nanoseconds (5 gives 5000000000). 18446744073 seconds is 18446744073000000000 ns,
    // still below 2^64, while 18446744074 overflows and gives -9. No digits gives -8, out of range
    // gives -9, and a missing or empty key gives -10.
    const Case cases[] = {
        {"complete", kHeader + "timestamp=1714557600\nrequested_version=1.3.0\nstatus=0\n", 0, "",
         1714557600000000000ULL, 0, "1.3.0", "", ""},
        {"with error and log",
         kHeader + "timestamp=5\nrequested_version=2\nstatus=31\nerror=bad sig\nupgrade_log=aGk=\n",
         0, "", 5000000000ULL, 31, "2", "bad sig", "aGk="},
        {"negative status is failed", kHeader + "timestamp=5\nrequested_version=2\nstatus=-5\n", 0,
         "", 5000000000ULL, 2, "2", "", ""},
        {"status -1 is failed", kHeader + "timestamp=5\nrequested_version=2\nstatus=-1\n", 0, "",
         5000000000ULL, 2, "2", "", ""},
        {"digits then letters", kHeader + "timestamp=12ab\nrequested_version=2\nstatus=7x\n", 0, "",
         12000000000ULL, 7, "2", "", ""},
        {"status letters", kHeader + "timestamp=5\nrequested_version=2\nstatus=abc\n", -8, "stoi",
         5000000000ULL, 0, "2", "", ""},
        {"timestamp letters", kHeader + "timestamp=x\nrequested_version=2\nstatus=1\n", -8, "stol",
         0, 0, "2", "", ""},
        {"status beyond 32 bits", kHeader + "timestamp=5\nrequested_version=2\nstatus=4294967296\n",
         -9, "stoi", 5000000000ULL, 0, "2", "", ""},
        {"timestamp beyond 64 bits",
         kHeader + "timestamp=99999999999999999999\nrequested_version=2\nstatus=1\n", -9, "stol", 0,
         0, "2", "", ""},
        {"timestamp beyond 64 bits in nanoseconds",
         kHeader + "timestamp=18446744074\nrequested_version=2\nstatus=1\n", -9, "stol", 0, 0, "2",
         "", ""},
        {"timestamp 0", kHeader + "timestamp=0\nrequested_version=2\nstatus=0\n", 0, "", 0, 0,
         "2", "", ""},
        {"last timestamp that fits 64 bits in nanoseconds",
         kHeader + "timestamp=18446744073\nrequested_version=2\nstatus=0\n", 0, "",
         18446744073000000000ULL, 0, "2", "", ""},
        {"negative timestamp", kHeader + "timestamp=-1\nrequested_version=2\nstatus=1\n", -9,
         "stol", 0, 0, "2", "", ""},
        {"no version", kHeader + "timestamp=5\nstatus=0\nerror=e\n", -10, "requested_version", 0, 0,
         "", "", ""},
        {"empty timestamp is missing", kHeader + "timestamp=\nrequested_version=2\nstatus=0\n", -10,
         "timestamp", 0, 0, "2", "", ""},
        {"no status", kHeader + "timestamp=5\nrequested_version=2\n", -10, "status", 0, 0, "2", "",
         ""},
        {"no lines", "", -10, "", 0, 0, "", "", ""},
        {"log cut at the read limit", beforeLog + bigLog + "\n", 0, "", 5000000000ULL, 0, "2", "",
         bigLog.substr(0, 32768 - beforeLog.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWholeFile(statusFile(), c.content);
        auto record = std::make_shared<abschema::UpgradeStatusEventData>();
        const Result result = Agent::readUpdaterStatus(record);
        EXPECT_EQ(result.code, c.code);
        // For -10 an empty expected message means the message is not checked; the "no lines" case
        // relies on this.
        if (c.code != -10 || !c.message.empty()) {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_EQ(record->eventTime, c.eventTime);
        EXPECT_EQ(record->statusCode, c.statusCode);
        EXPECT_EQ(record->requestedVersion, c.requestedVersion);
        EXPECT_EQ(record->errorText, c.errorText);
        EXPECT_EQ(record->upgradeLog, c.upgradeLog);
        // Success or failure, the read must leave the directory empty: no status file, and no
        // ".reading" copy or other leftover.
        EXPECT_FALSE(fs::exists(statusFile()));
        EXPECT_TRUE(fs::is_empty(statusFile().parent_path())) << "no leftovers";
    }
}

// A file with ".reading" appended stands for a read interrupted by a crash; the first read must
// take it ("old"), the second the current file ("new"), and a third finds nothing and returns -7.
TEST_F(UpdaterStatusTest, AStatusLeftAsideByACrashIsReadBeforeTheNewerOne) {
    const fs::path aside = statusFile().string() + ".reading";
    writeWholeFile(aside, kHeader + "timestamp=1\nrequested_version=old\nstatus=0\n");
    writeWholeFile(statusFile(), kHeader + "timestamp=2\nrequested_version=new\nstatus=0\n");
    for (const char* expected : {"old", "new"}) {
        auto record = std::make_shared<abschema::UpgradeStatusEventData>();
        ASSERT_EQ(Agent::readUpdaterStatus(record).code, 0);
        EXPECT_EQ(record->requestedVersion, expected);
    }
    EXPECT_TRUE(fs::is_empty(statusFile().parent_path()));
    auto record = std::make_shared<abschema::UpgradeStatusEventData>();
    EXPECT_EQ(Agent::readUpdaterStatus(record).code, -7);
}

TEST_F(UpdaterStatusTest, WithoutAFileNothingChanges) {
    auto record = std::make_shared<abschema::UpgradeStatusEventData>();
    const Result result = Agent::readUpdaterStatus(record);
    // -7 with an empty message is the result for no pending status, and the read must not create
    // anything in the directory.
    EXPECT_EQ(result.code, -7);
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(fs::is_empty(statusFile().parent_path()));
}

TEST_F(UpdaterStatusTest, AnUnexaminableDirectoryIsASystemError) {
    // Root passes every permission check; a path through a regular file fails for everyone.
    AgentPaths::setInstallRoot((dir_.path() / "file").string());
    writeWholeFile(dir_.path() / "file", "x");
    auto record = std::make_shared<abschema::UpgradeStatusEventData>();
    const Result result = Agent::readUpdaterStatus(record);
    EXPECT_EQ(result.code, -6);
    EXPECT_FALSE(result.message.empty());
}

}  // namespace
