// The login record reader on real wtmp and btmp files written through the C library's own utmp
// writer: what it reports, that it reports each record once, across rotation too, and that it
// stops at once.

#include "capture/utmp_log_reader.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/logins/utmp_record.h"
#include "capture/process/process_info_cache.h"
#include "pipeline/telemetry_sink.h"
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

static_assert(sizeof(struct utmp) == Agent::UtmpRecord::kSize,
              "the C library's record is the layout the reader declares");

struct Login {
    short type = USER_PROCESS;
    pid_t pid = 0;
    std::string line;
    std::string user;
    std::string host;
    uint32_t seconds = 0;
    std::array<uint32_t, 4> address{};
};

struct utmp toUtmp(const Login& login) {
    struct utmp record {};
    record.ut_type = login.type;
    record.ut_pid = login.pid;
    std::strncpy(record.ut_line, login.line.c_str(), sizeof(record.ut_line));
    // Login programs name the entry after the terminal's last four characters, so a terminal of
    // the field's full length is followed by more text, not by a NUL.
    const size_t idLength = std::min(login.line.size(), sizeof(record.ut_id));
    std::memcpy(record.ut_id, login.line.data() + login.line.size() - idLength, idLength);
    std::strncpy(record.ut_user, login.user.c_str(), sizeof(record.ut_user));
    std::strncpy(record.ut_host, login.host.c_str(), sizeof(record.ut_host));
    record.ut_tv.tv_sec = static_cast<int32_t>(login.seconds);
    std::memcpy(record.ut_addr_v6, login.address.data(), sizeof(record.ut_addr_v6));
    return record;
}

// Appends the record as login programs do.
void append(const fs::path& file, const Login& login) {
    const struct utmp record = toUtmp(login);
    updwtmp(file.c_str(), &record);
}

void appendBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

void touch(const fs::path& file) { std::ofstream(file, std::ios::app).close(); }

Login userLogin(const std::string& user, uint32_t seconds) {
    return Login{USER_PROCESS, 100, "pts/1", user, "10.0.0.9", seconds, {0x0900000a, 0, 0, 0}};
}

class UtmpLogReaderTest : public ::testing::Test {
protected:
    UtmpLogReaderTest() {
        touch(wtmp_);
        touch(btmp_);
    }

    Agent::UtmpLogReaderOptions options() const {
        Agent::UtmpLogReaderOptions result;
        result.wtmpPath = wtmp_.string();
        result.btmpPath = btmp_.string();
        return result;
    }

    TestSupport::TempDir dir_;
    const fs::path wtmp_ = dir_ / "wtmp";
    const fs::path btmp_ = dir_ / "btmp";
    TestSupport::RecordingSink sink_;
    TestSupport::ManualClock clock_;
    ProcessInfoCache processes_{clock_};
};

TEST_F(UtmpLogReaderTest, RecordsAppendedAfterStartAreReportedOnceWithTheirFields) {
    append(wtmp_, userLogin("before-start", 50));
    Agent::UtmpLogReader reader(sink_, processes_, options());
    reader.skipExisting();

    const uint64_t sshdKey = processes_.add(4242, 777, 5, "/usr/sbin/sshd");
    append(wtmp_, {USER_PROCESS, 4242, "pts/3", "ops", "10.1.2.3", 1000, {0x0302010a, 0, 0, 0}});
    append(wtmp_,
           {USER_PROCESS, 4243, "pts/4", "ops6", "fe80::1", 1001, {0x80fe, 0, 0, 0x01000000}});
    append(wtmp_, {DEAD_PROCESS, 4242, "pts/3", "", "", 1002});      // logout
    append(wtmp_, {USER_PROCESS, 700, "tty2", "root", "", 1002});     // at the console
    append(wtmp_, {LOGIN_PROCESS, 600, "tty1", "LOGIN", "", 1003});  // getty waiting
    // A login program waiting for a remote user's name: its host alone makes it worth a record.
    append(wtmp_, {LOGIN_PROCESS, 601, "pts/8", "LOGIN", "10.9.9.9", 1003});
    // Fields that fill their whole width, without a NUL.
    const std::string longUser(32, 'u');
    append(wtmp_, {USER_PROCESS, 800, std::string(32, 'p'), longUser, "h.example", 1003});
    append(wtmp_, {INIT_PROCESS, 900, "tty9", "spawned", "", 1003});
    // Records of other types say nothing of a login, whatever their texts.
    append(wtmp_, {DEAD_PROCESS, 4242, "pts/3", "ops", "10.1.2.3", 1003});
    append(wtmp_, {BOOT_TIME, 0, "~", "reboot", "6.1.0-13-amd64", 1003});
    append(wtmp_, {RUN_LVL, 53, "~", "runlevel", "6.1.0-13-amd64", 1003});
    append(btmp_, {LOGIN_PROCESS, 4242, "ssh:notty", "mallory", "192.0.2.7", 1004, {0x070200c0}});
    ASSERT_TRUE(reader.readPass());
    ASSERT_TRUE(reader.readPass());  // nothing new

    const auto records = sink_.authRecords();
    ASSERT_EQ(records.size(), 7u);
    const abschema::AuthEventData& login = *records[0];
    EXPECT_TRUE(login.success);
    EXPECT_EQ(login.username, "ops");
    EXPECT_EQ(login.hostname, "10.1.2.3");
    EXPECT_EQ(login.terminal, "pts/3");
    EXPECT_EQ(login.pid, 4242);
    EXPECT_EQ(login.timestampNs, 1000'000'000'000u);
    EXPECT_FALSE(login.isIpv6);
    EXPECT_EQ(login.address, (std::array<uint32_t, 4>{0x0302010a, 0, 0, 0}));
    EXPECT_EQ(login.processKey, sshdKey);
    EXPECT_EQ(login.processCreateTime, 777u);
    EXPECT_EQ(login.program, "sshd");

    const abschema::AuthEventData& login6 = *records[1];
    EXPECT_EQ(login6.username, "ops6");
    EXPECT_TRUE(login6.isIpv6);
    EXPECT_EQ(login6.address, (std::array<uint32_t, 4>{0x80fe, 0, 0, 0x01000000}));
    EXPECT_EQ(login6.processKey, 0u) << "no cached process";
    EXPECT_EQ(login6.program, "");

    EXPECT_EQ(records[2]->username, "root") << "a local login, without a host, is reported too";
    EXPECT_EQ(records[2]->terminal, "tty2");
    EXPECT_EQ(records[3]->hostname, "10.9.9.9");
    EXPECT_EQ(records[3]->username, "LOGIN");
    EXPECT_EQ(records[4]->username, longUser);
    EXPECT_EQ(records[4]->terminal, std::string(32, 'p'));
    EXPECT_EQ(records[4]->hostname, "h.example");
    EXPECT_EQ(records[5]->username, "spawned");

    const abschema::AuthEventData& failure = *records[6];
    EXPECT_FALSE(failure.success);
    EXPECT_EQ(failure.username, "mallory");
    EXPECT_EQ(failure.terminal, "ssh:notty");
    EXPECT_EQ(failure.program, "ssh") << "whatever the process cache holds";
    EXPECT_EQ(failure.processKey, sshdKey);
}

// Any of the address's last three words makes it IPv6; "ssh" names only a failed attempt on
// sshd's line, a successful login there takes its program from the process.
TEST_F(UtmpLogReaderTest, AddressFamilyAndProgramFollowEveryWordAndTheOutcome) {
    (void)processes_.add(4242, 777, 5, "/usr/sbin/sshd");
    struct Case {
        std::array<uint32_t, 4> address;
        bool success;
        const char* line;
        bool isIpv6;
        const char* program;
    };
    const Case cases[] = {
        {{0x0302010a, 0, 0, 0}, true, "pts/3", false, "sshd"},
        {{0x0302010a, 1, 0, 0}, true, "pts/3", true, "sshd"},
        {{0, 0, 1, 0}, true, "pts/3", true, "sshd"},
        {{0, 0, 0, 1}, true, "pts/3", true, "sshd"},
        {{0x0302010a, 0, 0, 0}, false, "ssh:notty", false, "ssh"},
        {{0x0302010a, 0, 0, 0}, true, "ssh:notty", false, "sshd"},
    };
    for (const Case& c : cases) {
        Agent::UtmpRecord record;
        record.type = Agent::UtmpRecord::kUserProcess;
        record.pid = 4242;
        record.line = c.line;
        record.user = "ops";
        record.seconds = 1000;
        record.address = c.address;
        abschema::AuthEventData out;
        ASSERT_TRUE(Agent::fillAuthEvent(record, c.success, processes_, out));
        EXPECT_EQ(out.isIpv6, c.isIpv6) << ::testing::PrintToString(c.address);
        EXPECT_EQ(out.address, c.address);
        EXPECT_EQ(out.program, c.program) << c.success << " " << c.line;
    }
}

// A file that holds part of a record, and one that is gone, are logged with their lines.
TEST_F(UtmpLogReaderTest, APartialRecordOrAFileThatCannotBeReadIsLogged) {
    const auto log = TestSupport::logLinesOf([&] {
        Agent::UtmpLogReader reader(sink_, processes_, options());
        reader.skipExisting();
        appendBytes(wtmp_, std::string(383, 'x'));
        fs::remove(btmp_);
        EXPECT_FALSE(reader.readPass()) << "neither pass was good";
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(
        *log, 'W', "11 f7c9:230 data error. size:383 recsize:384 " + wtmp_.string()))
        << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "11 f7c9:218 " + btmp_.string() + ": "))
        << *log;
}

// A file that exists but cannot be opened gives no records and no line, and its pass counts as
// good: a wtmp kept from the reader does not log an error at every pass. Only a file that cannot
// even be looked up (here in a folder the reader may not search) fails its pass with line 218.
// btmp is missing throughout, so that the pass's answer is wtmp's alone.
TEST_F(UtmpLogReaderTest, AFileThatExistsButCannotBeOpenedIsAQuietGoodPass) {
    std::string why;
    const std::optional<uid_t> refused = TestSupport::refusedUser(why);
    if (!refused) {
        GTEST_SKIP() << why;
    }
    // A write-only sysfs attribute: its open fails even for root.
    const fs::path writeOnly = "/sys/bus/platform/uevent";
    if (::access(writeOnly.c_str(), F_OK) != 0 ||
        Agent::ScopedFd(::open(writeOnly.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))) {
        GTEST_SKIP() << writeOnly << " is not an attribute whose open fails here";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const fs::path closedFolder = dir_ / "closed";
    fs::create_directory(closedFolder);
    ASSERT_EQ(::chmod(closedFolder.c_str(), 0700), 0);
    append(closedFolder / "wtmp", userLogin("hidden", 10));
    fs::remove(btmp_);
    append(wtmp_, userLogin("refused", 10));
    ASSERT_EQ(::chmod(wtmp_.c_str(), 0600), 0);

    const struct {
        const char* name;
        fs::path wtmp;
        bool asNobody;  // the reader runs as a user that the file's mode refuses
        bool quiet;     // no line, and a good pass
    } cases[] = {
        {"a file of records whose mode refuses the reader", wtmp_, true, true},
        {"a sysfs attribute that refuses every reader", writeOnly, false, true},
        {"a FIFO, which is never opened", dir_ / "fifo", false, true},
        {"a file in a folder the reader may not search", closedFolder / "wtmp", true, false},
    };
    ASSERT_EQ(::mkfifo(cases[2].wtmp.c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent::UtmpLogReaderOptions paths = options();
        paths.wtmpPath = c.wtmp.string();
        const auto log = TestSupport::logLinesOf([&] {
            // Only the effective id: the child ends with the body.
            if (c.asNobody) {
                ASSERT_EQ(::seteuid(*refused), 0);
            }
            Agent::UtmpLogReader reader(sink_, processes_, paths);
            reader.skipExisting();
            for (int pass = 0; pass < 2; ++pass) {
                EXPECT_EQ(reader.readPass(), c.quiet) << "pass " << pass;
            }
            EXPECT_TRUE(sink_.records().empty());
        });
        ASSERT_TRUE(log);
        EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "11 f7c9:218 " + btmp_.string() + ": "))
            << "the missing btmp is logged at each pass\n"
            << *log;
        EXPECT_EQ(TestSupport::countMatches(*log, "f7c9:218 " + c.wtmp.string() + ": "),
                  c.quiet ? 0u : 2u)
            << *log;
        EXPECT_EQ(TestSupport::countMatches(*log, c.wtmp.string()), c.quiet ? 0u : 2u) << *log;
    }
}

// No memory for a record (here the sink's queue) fails the pass with its line.
TEST_F(UtmpLogReaderTest, AnAllocationFailureFailsThePassWithItsLine) {
    class NoMemorySink final : public TelemetrySink {
    public:
        void postTelemetry(std::shared_ptr<abschema::TelemData>) override {
            throw std::bad_alloc();
        }
    };
    const auto log = TestSupport::logLinesOf([&] {
        NoMemorySink sink;
        Agent::UtmpLogReader reader(sink, processes_, options());
        reader.skipExisting();
        fs::remove(btmp_);
        append(wtmp_, userLogin("ops", 1000));
        EXPECT_FALSE(reader.readPass()) << "neither pass was good";
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "11 f7c9:248 std::bad_alloc")) << *log;
}

TEST_F(UtmpLogReaderTest, PidMinusOneIsNoPidAndAProcessCreatedAfterTheRecordIsNotNamed) {
    Agent::UtmpLogReader reader(sink_, processes_, options());
    reader.skipExisting();
    // The pid of the login at second 1000 now belongs to a process created at second 2000.
    (void)processes_.add(4242, 2000'000'000'000, 5, "/usr/sbin/sshd");
    (void)processes_.add(-1, 1, 5, "/usr/sbin/sshd");
    const uint64_t initKey = processes_.add(1, 1, 5, "/sbin/init");
    append(wtmp_, {USER_PROCESS, 4242, "pts/3", "reused", "10.1.2.3", 1000});
    append(wtmp_, {USER_PROCESS, -1, "pts/4", "nopid", "10.1.2.4", 1001});
    append(wtmp_, {USER_PROCESS, 1, "pts/5", "pidone", "10.1.2.5", 1002});
    ASSERT_TRUE(reader.readPass());

    const auto records = sink_.authRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]->pid, 1) << "the lowest pid is a pid";
    EXPECT_EQ(records[2]->processKey, initKey);
    EXPECT_EQ(records[0]->username, "reused");
    EXPECT_EQ(records[0]->pid, 4242);
    EXPECT_EQ(records[0]->processKey, 0u);
    EXPECT_EQ(records[0]->processCreateTime, 0u);
    EXPECT_EQ(records[1]->username, "nopid");
    EXPECT_EQ(records[1]->pid, 0);
    EXPECT_EQ(records[1]->processKey, 0u);
    EXPECT_EQ(records[0]->program, "") << "the later process's program is not the login's";
}

TEST_F(UtmpLogReaderTest, TwoRecordsInTheSameSecondAreBothReported) {
    Agent::UtmpLogReader reader(sink_, processes_, options());
    reader.skipExisting();
    append(wtmp_, userLogin("first", 2000));
    ASSERT_TRUE(reader.readPass());
    append(wtmp_, userLogin("second", 2000));
    append(wtmp_, userLogin("earlier-clock", 1990));  // a clock set back is no reason to skip
    ASSERT_TRUE(reader.readPass());
    EXPECT_EQ(sink_.authUsernames(),
              (std::vector<std::string>{"first", "second", "earlier-clock"}));
}

TEST_F(UtmpLogReaderTest, RotationNeitherRepeatsNorSkipsRecords) {
    struct Case {
        const char* name;
        bool oldFileGrowsAfterLastPass;  // a truncation destroys what it did not read yet
        void (*rotate)(const fs::path& file);
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"renamed, new file created",
         true,
         [](const fs::path& file) {
             fs::rename(file, file.string() + ".1");
             touch(file);
         },
         {"r1", "r2", "r3", "r4"}},
        {"removed, new file created",
         true,
         [](const fs::path& file) {
             fs::remove(file);
             touch(file);
         },
         {"r1", "r2", "r3", "r4"}},
        // The new content is exactly as long as what was read before: the size alone cannot
        // tell, the content can.
        {"truncated in place",
         false,
         [](const fs::path& file) { fs::resize_file(file, 0); },
         {"r1", "r3", "r4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path btmp = dir / "btmp";
        touch(btmp);
        TestSupport::RecordingSink sink;
        Agent::UtmpLogReaderOptions paths;
        paths.wtmpPath = (dir / "wtmp").string();
        paths.btmpPath = btmp.string();
        Agent::UtmpLogReader reader(sink, processes_, paths);
        reader.skipExisting();

        append(btmp, userLogin("r0", 10));
        append(btmp, userLogin("r1", 11));
        ASSERT_TRUE(reader.readPass());
        if (c.oldFileGrowsAfterLastPass) {
            append(btmp, userLogin("r2", 12));
        }
        c.rotate(btmp);
        append(btmp, userLogin("r3", 13));
        append(btmp, userLogin("r4", 14));
        (void)reader.readPass();
        (void)reader.readPass();
        std::vector<std::string> expected{"r0"};
        expected.insert(expected.end(), c.reported.begin(), c.reported.end());
        EXPECT_EQ(sink.authUsernames(), expected);
    }
}

// A file that did not exist when the reader started, nor at its last passes, holds only new records.
TEST_F(UtmpLogReaderTest, AFileThatAppearsLaterIsReadFromItsStart) {
    fs::remove(wtmp_);
    fs::remove(btmp_);
    Agent::UtmpLogReader reader(sink_, processes_, options());
    reader.skipExisting();
    EXPECT_FALSE(reader.readPass());
    EXPECT_FALSE(reader.readPass());
    touch(wtmp_);
    append(wtmp_, userLogin("first", 20));
    append(wtmp_, userLogin("second", 21));
    (void)reader.readPass();
    EXPECT_EQ(sink_.authUsernames(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(UtmpLogReaderTest, RecordBeingWrittenIsReportedOnceComplete) {
    Agent::UtmpLogReader reader(sink_, processes_, options());
    reader.skipExisting();
    const struct utmp record = toUtmp(userLogin("slow-writer", 3000));
    const std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
    appendBytes(wtmp_, bytes.substr(0, 200));
    EXPECT_TRUE(reader.readPass()) << "btmp was read";
    EXPECT_TRUE(sink_.records().empty());
    appendBytes(wtmp_, bytes.substr(200));
    EXPECT_TRUE(reader.readPass());
    EXPECT_EQ(sink_.authUsernames(), std::vector<std::string>{"slow-writer"});
}

// A running reader says "file not found" at each look while neither file exists, and then waits
// its long interval without reading; a file that exists but fails its pass is no missing file.
TEST_F(UtmpLogReaderTest, WhileNeitherFileExistsTheReaderSaysSoOnceAndWaitsItsLongInterval) {
    constexpr auto kLongInterval = 1000ms;
    enum class Wtmp { kNone, kPartial, kPartialLater };
    const struct {
        const char* name;
        Wtmp wtmp;  // there is no btmp
    } cases[] = {
        {"neither file exists", Wtmp::kNone},
        {"a partial wtmp and no btmp", Wtmp::kPartial},
        {"a partial wtmp appears after neither existed", Wtmp::kPartialLater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(btmp_);
        fs::remove(wtmp_);
        if (c.wtmp == Wtmp::kPartial) {
            appendBytes(wtmp_, std::string(383, 'x'));
        }
        Agent::UtmpLogReaderOptions quick = options();
        quick.passIntervalMs = 20;
        quick.idleIntervalMs = static_cast<int>(kLongInterval.count());
        const auto log = TestSupport::logLinesOf([&] {
            TestSupport::LogTap tap;
            Agent::UtmpLogReader reader(sink_, processes_, quick);
            if (!reader.start()) {
                return;
            }
            if (c.wtmp == Wtmp::kNone) {
                EXPECT_TRUE(tap.waitForLines("f7c9:329 ", 2, 30s));
            } else {
                if (c.wtmp == Wtmp::kPartialLater) {
                    EXPECT_TRUE(tap.waitForLines("f7c9:329 ", 1, 30s));
                    appendBytes(wtmp_, std::string(383, 'x'));
                }
                // Passes at the short interval, each one finding the record cut short.
                EXPECT_TRUE(tap.waitForLines("f7c9:230 ", 3, 30s));
            }
            (void)reader.stop();
            // Waits never end early: each look without a file comes a long interval after the
            // one before.
            for (const auto gap : TestSupport::gapsBetween(tap.linesWith("f7c9:329 "))) {
                EXPECT_GE(gap, kLongInterval);
            }
            // Nor do they stay long once a file is there.
            for (const auto gap : TestSupport::gapsBetween(tap.linesWith("f7c9:230 "))) {
                EXPECT_LT(gap, kLongInterval);
            }
        });
        ASSERT_TRUE(log);
        EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "11 f7c9:355 module exit")) << *log;
        if (c.wtmp == Wtmp::kPartial) {
            EXPECT_EQ(TestSupport::countMatches(*log, "f7c9:329 file not found"), 0u) << *log;
        } else if (c.wtmp == Wtmp::kNone) {
            EXPECT_EQ(TestSupport::countMatches(*log, "f7c9:218 "), 0u) << "no pass was made";
        }
    }
}

TEST_F(UtmpLogReaderTest, RunningReaderReportsAndEndsAtOnceWhenDestroyed) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& wtmp, const fs::path& btmp);
        bool reports;  // a record appended to btmp is reported
        bool moduleThread = true;  // false: only init() ran, as when the module's thread never came
        int idleIntervalMs = 3'600'000;
    };
    const Case cases[] = {
        {"both files", [](const fs::path&, const fs::path&) {}, true},
        // Opening a FIFO for reading would wait for a writer.
        {"wtmp is a FIFO",
         [](const fs::path& wtmp, const fs::path&) {
             fs::remove(wtmp);
             ASSERT_EQ(::mkfifo(wtmp.c_str(), 0600), 0);
         },
         true},
        // The reader then waits the long interval for a file to appear.
        {"neither file exists",
         [](const fs::path& wtmp, const fs::path& btmp) {
             fs::remove(wtmp);
             fs::remove(btmp);
         },
         false},
        // Nobody but the destructor then stops the worker, and it must also wait for it.
        {"init without the module's thread", [](const fs::path&, const fs::path&) {}, true, false},
        // A file that appears during the idle wait is read right after it.
        {"a file appears after neither existed",
         [](const fs::path& wtmp, const fs::path& btmp) {
             fs::remove(wtmp);
             fs::remove(btmp);
         },
         true, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = TestSupport::logLinesOf([&] {
            const auto run = std::make_shared<TestSupport::ReaderRun<Agent::UtmpLogReader>>();
            const fs::path wtmp = run->dir / "wtmp";
            const fs::path btmp = run->dir / "btmp";
            touch(wtmp);
            touch(btmp);
            c.prepare(wtmp, btmp);
            if (fs::exists(btmp)) {
                append(btmp, userLogin("before-start", 3999));  // not new to the reader
            }
            Agent::UtmpLogReaderOptions options;
            options.wtmpPath = wtmp.string();
            options.btmpPath = btmp.string();
            options.passIntervalMs = 20;
            options.idleIntervalMs = c.idleIntervalMs;
            run->reader = std::make_unique<Agent::UtmpLogReader>(run->sink, run->processes, options);
            if (c.moduleThread) {
                ASSERT_TRUE(run->reader->start());
            } else {
                ASSERT_TRUE(run->reader->init());
                EXPECT_FALSE(run->reader->init()) << "a second init starts no second worker";
            }
            if (c.reports) {
                touch(btmp);
                append(btmp, userLogin("while-running", 4000));
                EXPECT_TRUE(run->sink.waitForRecords(1, 10s));
            } else {
                // It has looked, found neither file, and now sleeps its long wait.
                ASSERT_TRUE(run->tap.waitForLines("f7c9:329 ", 1, 10s));
                EXPECT_TRUE(TestSupport::waitUntilThreadBlocks(
                    run->tap.linesWith("f7c9:329 ").front().thread, 10s));
            }

            // Destroyed without stop(): the destructor must stop the worker, not only wait for it.
            const auto begin = std::chrono::steady_clock::now();
            ASSERT_TRUE(TestSupport::endsWithin([run] { run->reader.reset(); }, 30s))
                << "the destruction hangs";
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
            EXPECT_EQ(run->sink.authUsernames(), c.reports
                                                     ? std::vector<std::string>{"while-running"}
                                                     : std::vector<std::string>{});
        });
        ASSERT_TRUE(log);
        // The destructor's stop has ended the worker, and said nothing, unless no module thread
        // ran: then the destructor itself is left to end the worker, and says so.
        EXPECT_EQ(TestSupport::hasLogLine(*log, 'E', "11 f7c9:56 waiting on thread"),
                  !c.moduleThread)
            << *log;
        EXPECT_EQ(TestSupport::countMatches(*log, " module shutdown"), 0u) << *log;
    }
}

// A module may be started again after a stop: the stop's request must not end the new worker.
TEST_F(UtmpLogReaderTest, AReaderStartedAgainAfterAStopReadsAgain) {
    Agent::UtmpLogReaderOptions fast = options();
    fast.passIntervalMs = 20;
    Agent::UtmpLogReader reader(sink_, processes_, fast);
    ASSERT_TRUE(reader.start());
    append(btmp_, userLogin("first-run", 4000));
    ASSERT_TRUE(sink_.waitForRecords(1, 10s));
    ASSERT_TRUE(reader.stop());

    ASSERT_TRUE(reader.start());
    append(btmp_, userLogin("second-run", 4001));
    EXPECT_TRUE(sink_.waitForRecords(2, 10s));
    EXPECT_TRUE(reader.stop());
    EXPECT_EQ(sink_.authUsernames(), (std::vector<std::string>{"first-run", "second-run"}));
}

// A worker that cannot be started fails init, and the reader is then destroyed without a wait.
TEST_F(UtmpLogReaderTest, AWorkerThatCannotBeStartedFailsInit) {
    std::string why;
    const std::optional<uid_t> refused = TestSupport::refusedUser(why);
    if (!refused) {
        GTEST_SKIP() << why;
    }
    const auto log = TestSupport::logLinesOf([&] {
        // No further process or thread for the user: the limit binds only a process without
        // root's rights, so the child gives them up for good.
        const rlimit none{0, 0};
        ASSERT_EQ(::setresuid(*refused, *refused, *refused), 0);
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
        Agent::UtmpLogReader reader(sink_, processes_, options());
        EXPECT_FALSE(reader.init());
    });
    ASSERT_TRUE(log);
    EXPECT_FALSE(TestSupport::hasLogLine(*log, 'E', "f7c9:56 ")) << *log;
}

}  // namespace
