// Which lines of an authentication log are sudo entries, what records they give, and which year a
// syslog time stamp belongs to.

#include "capture/logins/sudo_log_parser.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "capture/process/process_info_cache.h"
#include "core/exec/program_lookup.h"
#include "shared/clock.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;
using Agent::kNsPerSecond;

// Runs the parser in a known time zone; the syslog stamps carry none.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

struct Expected {
    int64_t pid = 0;
    std::string username;
    std::string terminal;
    std::string program;
    bool success = false;
};

TEST(SudoLogParser, SudoEntriesBecomeRecordsAndOtherLinesDoNot) {
    const ScopedTimeZone utc("UTC");
    TestSupport::ManualClock clock(1704456000 * kNsPerSecond);  // 2024-01-05 12:00:00
    ProcessInfoCache processes(clock);
    const uint64_t sudoKey = processes.add(4242, 999, 3, "/usr/bin/sudo");
    const Agent::SudoLogParser parser(processes, clock, Agent::ProgramLookup::instance());

    const auto longLine = [](size_t length) {
        std::string line =
            "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=";
        line.resize(length, 'a');
        return line;
    };
    // The items of sudo's own entries, after the user and any reason.
    const std::string items = "TTY=pts/0 ; PWD=/home/ops ; USER=root ; COMMAND=/bin/ls";
    struct Case {
        const char* name;
        std::string line;
        std::optional<Expected> expected;  // nullopt: no record
    };
    const Case cases[] = {
        {"command run", "Jan  5 10:00:00 web1 sudo:      ops : " + items,
         Expected{0, "ops", "pts/0", "sudo /bin/ls", true}},
        {"wrong passwords",
         "Jan  5 10:00:00 web1 sudo[4242]:      ops : 3 incorrect password attempts ; " + items,
         Expected{4242, "ops", "pts/0", "sudo /bin/ls", false}},
        {"refused", "Jan  5 10:00:00 web1 sudo[4242]:   mallory : user NOT in sudoers ; " + items,
         Expected{4242, "mallory", "pts/0", "sudo /bin/ls", false}},
        {"PAM authentication failure",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_unix(sudo:auth): authentication failure; "
         "logname=ops uid=1000 euid=0 tty=/dev/pts/0 ruser=ops rhost=  user=ops",
         Expected{4242, "ops", "/dev/pts/0", "", false}},
        // The ";" that ends the message belongs to it: a message of blanks is still a failure.
        {"PAM failure with a blank message",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_unix(sudo:auth):  ; tty=/dev/pts/1 user=ops",
         Expected{4242, "ops", "/dev/pts/1", "", false}},
        // sudo does not escape the command it logs: everything after COMMAND= is the command.
        {"command with ; = and : ",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; "
         "COMMAND=/bin/sh -c true ; rm -rf /tmp/x ; A=1 ; echo a: b",
         Expected{0, "ops", "pts/0", "sudo /bin/sh -c true ; rm -rf /tmp/x ; A=1 ; echo a: b",
                  true}},
        // The enrolment key is hidden as in the agent's process records; the blanks stay.
        {"enrolment key in the command",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; "
         "COMMAND=/usr/bin/ombrel  --key s3cret -H https://svc --k=s3cret",
         Expected{0, "ops", "pts/0", "sudo /usr/bin/ombrel  --key **** -H https://svc --k=****",
                  true}},
        {"enrolment key in a shell's text and past a wrapper's --",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; "
         "COMMAND=/bin/sh -c cd / && ombrel -K 'K3y' -R ; env -- /opt/a/bin/ombrel -KK3y",
         Expected{0, "ops", "pts/0",
                  "sudo /bin/sh -c cd / && ombrel -K **** -R ; env -- /opt/a/bin/ombrel -K****",
                  true}},
        {"items without blanks around their ;",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0;PWD=/;USER=root;COMMAND=/bin/sh -c a;b",
         Expected{0, "ops", "pts/0", "sudo /bin/sh -c a;b", true}},
        // An item is known by its key as read, blanks around it or not: the key is hidden all the
        // same.
        {"a COMMAND key with blanks before its =",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; "
         "Command =/usr/bin/ombrel --key s3cret",
         Expected{0, "ops", "pts/0", "sudo /usr/bin/ombrel --key ****", true}},
        {"a value holding =",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0=x ; PWD=/ ; USER=root ; COMMAND=/bin/ls",
         Expected{0, "ops", "pts/0=x", "sudo /bin/ls", true}},
        {"a key given twice keeps its last value",
         "Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; tty=pts/7 ; PWD=/ ; USER=root ; "
         "COMMAND=/bin/ls",
         Expected{0, "ops", "pts/7", "sudo /bin/ls", true}},
        // Hosts that authenticate sudo through SSSD or LDAP: the same failure from their modules.
        {"PAM authentication failure through SSSD",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_sss(sudo:auth): authentication failure; "
         "logname=ops uid=1000 euid=0 tty=/dev/pts/0 ruser=ops rhost= user=ops",
         Expected{4242, "ops", "/dev/pts/0", "", false}},
        {"PAM authentication failure through LDAP",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_ldap(sudo:auth): Authentication failure; user=ops",
         Expected{4242, "ops", "", "", false}},
        {"a PAM module's note of an authentication that passed",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_sss(sudo:auth): authentication success; "
         "logname=ops uid=1000 euid=0 tty=/dev/pts/0 ruser=ops rhost= user=ops",
         std::nullopt},
        {"the authentication phase without a module",
         "Jan  5 10:00:00 web1 sudo[4242]: (sudo:auth): authentication failure; user=ops",
         std::nullopt},
        {"another PAM module's account phase",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_sss(sudo:account): Access denied for user ops; "
         "user=ops",
         std::nullopt},
        {"PAM session",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_unix(sudo:session): session opened "
         "for user root(uid=0) by ops(uid=1000)",
         std::nullopt},
        {"PAM session with what reads as a command item",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_unix(sudo:session): session opened ; "
         "COMMAND=/bin/ls",
         std::nullopt},
        {"another PAM module's session",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_systemd(sudo:session): New session c1 of user root",
         std::nullopt},
        {"another PAM module's session with a user item",
         "Jan  5 10:00:00 web1 sudo[4242]: pam_sss(sudo:session): session opened; user=root",
         std::nullopt},
        // Without a command the entry is one of sudo's warnings: its text makes it a failure.
        {"sudo's warning",
         "Jan  5 10:00:00 web1 sudo[4242]: unable to resolve host web1: Name or service not known",
         Expected{4242, "", "", "", false}},
        {"another program quoting a sudo entry",
         "Jan  5 10:00:00 web1 sshd[77]: Invalid user x sudo: ops : " + items, std::nullopt},
        {"another program named like sudo", "Jan  5 10:00:00 web1 sudoers[7]: ops : " + items,
         std::nullopt},
        {"RFC 3339 time stamp", "2024-01-05T10:00:00.000000+00:00 web1 sudo: ops : " + items,
         Expected{0, "ops", "pts/0", "sudo /bin/ls", true}},
        {"RFC 3339 time stamp with an offset and a pid",
         "2024-01-05T11:00:00+01:00 web1 sudo[4242]:  ops : 1 incorrect password attempt ; " +
             items,
         Expected{4242, "ops", "pts/0", "sudo /bin/ls", false}},
        {"RFC 3339 PAM failure",
         "2024-01-05T10:00:00Z web1 sudo[4242]: pam_unix(sudo:auth): authentication failure; "
         "logname=ops uid=1000 euid=0 tty=/dev/pts/0 ruser=ops rhost=  user=ops",
         Expected{4242, "ops", "/dev/pts/0", "", false}},
        {"RFC 3339 time stamp that is no time", "2024-01-05T25:00:00Z web1 sudo: ops : " + items,
         std::nullopt},
        {"RFC 3339 time stamp without host", "2024-01-05T10:00:00Z sudo: ops : " + items,
         std::nullopt},
        {"pid that is no number", "Jan  5 10:00:00 web1 sudo[42x]: ops : " + items, std::nullopt},
        {"unreadable time stamp", "Foo  5 10:00:00 web1 sudo: ops : " + items, std::nullopt},
        {"line of 2047 bytes", longLine(2047),
         Expected{0, "ops", "pts/0", "sudo " + longLine(2047).substr(73), true}},
        {"line of 2048 bytes", longLine(2048), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<abschema::AuthEventData> record = parser.parseLine(c.line);
        if (!c.expected) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->pid, c.expected->pid);
        EXPECT_EQ(record->username, c.expected->username);
        EXPECT_EQ(record->terminal, c.expected->terminal);
        EXPECT_EQ(record->program, c.expected->program);
        EXPECT_EQ(record->success, c.expected->success);
        EXPECT_EQ(record->hostname, "web1");
        EXPECT_EQ(record->timestampNs, 1704448800u * kNsPerSecond);  // 2024-01-05 10:00:00
        EXPECT_EQ(record->processKey, c.expected->pid == 4242 ? sudoKey : 0u);
        EXPECT_EQ(record->processCreateTime, c.expected->pid == 4242 ? 999u : 0u);
        EXPECT_FALSE(record->isIpv6);
    }
}

// Anyone may write a line that calls itself sudo's and names any pid. The record names the
// process only where it is sudo and existed at the line's time; a process that existed then but
// runs another program shows the line false, and the record names no pid at all.
TEST(SudoLogParser, EntryNamesOnlyASudoProcessThatExistedAtItsTime) {
    const ScopedTimeZone utc("UTC");
    TestSupport::ManualClock clock(1704456000 * kNsPerSecond);  // 2024-01-05 12:00:00
    const int64_t lineSecond = 1704448800;                      // 2024-01-05 10:00:00
    const std::string forged =
        "Jan  5 10:00:00 web1 sudo[4242]: alice : TTY=pts/9 ; PWD=/tmp ; USER=root ; "
        "COMMAND=/bin/FORGED";
    const std::string forgedFailure =
        "2024-01-05T10:00:00Z web1 sudo[4242]: pam_unix(sudo:auth): authentication failure; "
        "logname=alice uid=1000 euid=0 tty=/dev/pts/9 ruser=alice rhost=  user=alice";
    const int64_t before = (lineSecond - 60) * kNsPerSecond;
    struct Case {
        const char* name;
        std::string line;
        const char* exe;   // the cache's text for process 4242
        int64_t createNs;  // of process 4242
        int64_t pid;       // in the record
        bool named;
    };
    const Case cases[] = {
        {"sudo created an hour later (pid reused)", forged, "/usr/bin/sudo",
         (lineSecond + 3600) * kNsPerSecond, 4242, false},
        {"sudo created the next second", forged, "/usr/bin/sudo", (lineSecond + 1) * kNsPerSecond,
         4242, false},
        {"sudo created within the line's second", forged, "/usr/bin/sudo",
         lineSecond * kNsPerSecond + 999'999'999, 4242, true},
        {"sudo created before", forged, "/usr/bin/sudo", before, 4242, true},
        {"sudo installed elsewhere", forged, "/usr/local/bin/sudo", before, 4242, true},
        {"sudo not seen executing (its argv[0])", forged, "sudo", before, 4242, true},
        {"another program created before", forged, "/usr/bin/sleep", before, 0, false},
        {"another program whose name holds sudo", forged, "/usr/bin/sudoreplay", before, 0, false},
        {"another program in a folder named sudo", forged, "/opt/sudo/bin/sleep", before, 0, false},
        {"another program created later (pid reused)", forged, "/usr/bin/sleep",
         (lineSecond + 3600) * kNsPerSecond, 4242, false},
        {"a failed authentication, sudo", forgedFailure, "/usr/bin/sudo", before, 4242, true},
        {"a failed authentication, another program", forgedFailure, "/usr/bin/sleep", before, 0,
         false},
        {"pid -1 is no pid",
         "Jan  5 10:00:00 web1 sudo[-1]: ops : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=/bin/ls",
         "/usr/bin/sudo", before, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInfoCache processes(clock);
        const uint64_t key = processes.add(4242, static_cast<uint64_t>(c.createNs), 3, c.exe);
        (void)processes.add(-1, static_cast<uint64_t>(c.createNs), 3, c.exe);
        const Agent::SudoLogParser parser(processes, clock, Agent::ProgramLookup::instance());
        const auto record = parser.parseLine(c.line);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->pid, c.pid);
        EXPECT_EQ(record->processKey, c.named ? key : 0u);
        EXPECT_EQ(record->processCreateTime, c.named ? static_cast<uint64_t>(c.createNs) : 0u);
    }
}

// A stamp without a year that would lie more than a day after the reading is taken to be from the
// year before; a stamp with one cannot be, and gives no record.
TEST(SudoLogParser, AnEntryIsStampedAtMostADayAfterItsReading) {
    const ScopedTimeZone utc("UTC");
    TestSupport::ManualClock clock(1704456000 * kNsPerSecond);  // 2024-01-05 12:00:00
    ProcessInfoCache processes(clock);
    const Agent::SudoLogParser parser(processes, clock, Agent::ProgramLookup::instance());
    struct Case {
        const char* stamp;
        std::optional<int64_t> expectedSeconds;  // nullopt: no record
    };
    const Case cases[] = {
        {"Jan  6 12:00:00", 1704542400},             // a day ahead: this year
        {"Jan  6 12:00:01", 1704542401 - 31536000},  // further: the year before
        {"2024-01-06T12:00:00Z", 1704542400},
        {"2024-01-06T13:00:00+01:00", 1704542400},
        {"2024-01-06T12:00:00.000000001Z", std::nullopt},
        {"2099-01-05T10:00:00Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        const auto record = parser.parseLine(std::string(c.stamp) +
                                             " web1 sudo: ops : TTY=pts/0 ; PWD=/ ; USER=root ; "
                                             "COMMAND=/bin/ls");
        if (!c.expectedSeconds) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->timestampNs, static_cast<uint64_t>(*c.expectedSeconds * kNsPerSecond));
    }
}

// sudo logs a command by the path where it found the program: the agent's program run through a
// link of another name, itself or behind a wrapper, is known by the file the link leads to.
TEST(SudoLogParser, TheKeyOfTheAgentRunThroughALinkIsHiddenInTheCommand) {
    const ScopedTimeZone utc("UTC");
    TestSupport::ManualClock clock(1704456000 * kNsPerSecond);
    ProcessInfoCache processes(clock);
    // Time enough that a loaded machine cannot turn a link to another program into a key hidden.
    Agent::ProgramLookup::Limits patient;
    patient.perCommandLine = std::chrono::seconds(10);
    patient.perSecond = std::chrono::seconds(10);
    Agent::ProgramLookup programs(patient);
    const Agent::SudoLogParser parser(processes, clock, programs);
    const TestSupport::TempDir dir;
    fs::create_directory(dir / "bin");
    TestSupport::writeWholeFile(dir / "bin/ombrel", "");
    TestSupport::writeWholeFile(dir / "bin/ssh", "");
    fs::create_symlink("bin/ombrel", dir / "agentctl");
    fs::create_symlink("bin/ssh", dir / "s");
    const std::string base = dir.path().string();
    const struct {
        std::string command;
        std::string expected;
    } cases[] = {
        {base + "/agentctl -K K3y -R", base + "/agentctl -K **** -R"},
        {base + "/agentctl -RKK3y ; ssh -K host", base + "/agentctl -RK**** ; ssh -K host"},
        {base + "/s -K host", base + "/s -K host"},
        {base + "/missing -K host", base + "/missing -K host"},
        // Behind a wrapper, by its path or from the folder sudo ran in.
        {"/usr/bin/timeout 20 " + base + "/agentctl -K K3y",
         "/usr/bin/timeout 20 " + base + "/agentctl -K ****"},
        {"/usr/bin/nice -n 5 ./agentctl -RKK3y", "/usr/bin/nice -n 5 ./agentctl -RK****"},
        {"/usr/bin/nice -n 5 ./s -K host", "/usr/bin/nice -n 5 ./s -K host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto record =
            parser.parseLine("Jan  5 10:00:00 web1 sudo: ops : TTY=pts/0 ; PWD=" + base +
                             " ; USER=root ; COMMAND=" + c.command);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->program, "sudo " + c.expected);
    }
}

TEST(SudoLogParser, SyslogTimeGetsTheYearThatDoesNotPutItInTheFuture) {
    struct Case {
        const char* zone;
        const char* stamp;
        int64_t nowSeconds;
        int64_t expectedSeconds;  // -1: does not parse
    };
    const int64_t newYear2024 = 1704153605;  // 2024-01-02 00:00:05 UTC
    const Case cases[] = {
        {"UTC", "Dec 31 23:59:59", newYear2024, 1704067199},  // last year
        {"UTC", "Jan 2 00:00:05", newYear2024, newYear2024},
        {"UTC", "Jan 2 12:00:00", newYear2024, 1704196800},  // a clock a little ahead: this year
        {"UTC", "Feb 29 12:00:00", 1736510400, 1709208000},  // read in 2025, from leap year 2024
        // Central European time read in summer: a January stamp is an hour ahead of UTC, not two.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Jan 10 12:00:00", 1719835200, 1704884400},
        {"UTC", "Foo 1 00:00:00", newYear2024, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.stamp);
        const ScopedTimeZone zone(c.zone);
        uint64_t timeNs = 0;
        const Result result =
            Agent::SudoLogParser::parseSyslogTime(c.stamp, c.nowSeconds * kNsPerSecond, timeNs);
        if (c.expectedSeconds < 0) {
            EXPECT_EQ(result.code, -1);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(timeNs, static_cast<uint64_t>(c.expectedSeconds * kNsPerSecond));
    }
}

// mktime may succeed and still leave errno set: glibc does so when it cannot load the zone TZ
// names and falls back to UTC. Only a result of -1 is a failure.
TEST(SudoLogParser, SyslogTimeIsReadWhenTheSystemLeavesErrnoSetOnSuccess) {
    const ScopedTimeZone zone("UTC");        // restores TZ and calls tzset when done
    ::setenv("TZ", "Nowhere/Zone", 1);       // no tzset: mktime loads it, fails, and says ENOENT
    const int64_t newYear2024 = 1704153605;  // 2024-01-02 00:00:05 UTC
    uint64_t timeNs = 0;
    const Result result =
        Agent::SudoLogParser::parseSyslogTime("Jan 2 00:00:05", newYear2024 * kNsPerSecond, timeNs);
    ASSERT_TRUE(result.ok()) << result.code << " " << result.message;
    EXPECT_EQ(timeNs, static_cast<uint64_t>(newYear2024 * kNsPerSecond));
}

// rsyslog's high-precision format, to the nanosecond and with its offset; the local time zone
// plays no part.
TEST(SudoLogParser, Rfc3339TimeIsReadToTheNanosecondWithItsOffset) {
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const uint64_t second = 1797192000;  // 2026-12-13 20:00:00 UTC
    struct Case {
        const char* stamp;
        std::optional<uint64_t> expectedNs;  // nullopt: refused
    };
    const Case cases[] = {
        {"2026-12-13T20:00:00.123456+00:00", second * kNsPerSecond + 123'456'000},
        {"2026-12-13T20:00:00Z", second * kNsPerSecond},
        {"2026-12-13t20:00:00.5z", second * kNsPerSecond + 500'000'000},
        {"2026-12-13T21:30:00.000000001+01:30", second * kNsPerSecond + 1},
        {"2026-12-13T14:59:59.123456789-05:00", (second - 1) * kNsPerSecond + 123'456'789},
        {"2026-12-13T20:00:00.1234567891999-00:00", second * kNsPerSecond + 123'456'789},
        {"2026-12-14T00:00:00+04:00", second * kNsPerSecond},  // the day before in UTC
        {"2026-12-14T01:59:00+05:59", second * kNsPerSecond},  // the last minute of an offset
        {"2026-12-13T20:00:00-23:59", (second + 86'340) * kNsPerSecond},
        {"2024-02-29T23:59:59Z", 1709251199 * kNsPerSecond},
        {"2026-12-31T23:59:60Z", 1798761600 * kNsPerSecond},  // a leap second
        {"1970-01-01T00:00:00Z", 0},
        // Malformed, or no real date and time.
        {"2026-12-13T20:00:00", std::nullopt},
        {"2026-12-13T20:00:00.+00:00", std::nullopt},
        {"2026-12-13T20:00:00+0000", std::nullopt},
        {"2026-12-13T20:00:00+24:00", std::nullopt},
        {"2026-12-13T20:00:00+05:60", std::nullopt},
        {"2026-12-13T20:00:00Zx", std::nullopt},
        {"2026-12-13 20:00:00Z", std::nullopt},
        {"2026-12-13T20:00Z", std::nullopt},
        {"2026-12-13T20:00:00+05:", std::nullopt},
        {"26-12-13T20:00:00Z", std::nullopt},
        {"2026-12-1T20:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-01-32T00:00:00Z", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2026-03-32T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-05-32T00:00:00Z", std::nullopt},
        {"2026-06-31T00:00:00Z", std::nullopt},
        {"2026-07-32T00:00:00Z", std::nullopt},
        {"2026-08-32T00:00:00Z", std::nullopt},
        {"2026-09-31T00:00:00Z", std::nullopt},
        {"2026-10-32T00:00:00Z", std::nullopt},
        {"2026-11-31T00:00:00Z", std::nullopt},
        {"2026-12-32T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-00-01T00:00:00Z", std::nullopt},
        {"2026-12-13T24:00:00Z", std::nullopt},
        {"2026-12-13T20:60:00Z", std::nullopt},
        {"2026-12-13T20:00:61Z", std::nullopt},
        {"2026-12-13T2O:00:00Z", std::nullopt},
        {"2026-0:-13T20:00:00Z", std::nullopt},  // ':' follows '9': read as a digit, month 10
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1970-01-01T00:30:00+01:00", std::nullopt},  // before the epoch once offset
        {"9999-12-31T23:59:59Z", std::nullopt},       // beyond 64 bits of nanoseconds
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        uint64_t timeNs = 7;
        const Result result = Agent::SudoLogParser::parseRfc3339Time(c.stamp, timeNs);
        if (!c.expectedNs) {
            EXPECT_EQ(result.code, -1);
            EXPECT_EQ(timeNs, 7u) << "left as it was";
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(timeNs, *c.expectedNs);
    }
}

}  // namespace
