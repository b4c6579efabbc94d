// libFuzzer target: any bytes as a line of the authentication log, which any local user can write
// through syslog's auth facility: read whole as the sudo reader reads it, split into its stamp,
// host and program, its first word read as either kind of time stamp, and its ";" and " "
// separated items read as key=value pairs. The reader runs with a cached sudo process and in a
// time zone with daylight saving, where local times can be missing or doubled.
//
// Besides running without a fault, the parts keep their promises: a record's texts come from the
// line (the command with its key hidden), the split's parts are the line's words, a refused
// stamp leaves the time as it was, an RFC 3339 time read back from its UTC form is the same
// time, and a syslog stamp never lands more than a day after the time it is read at.

#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture/logins/sudo_log_parser.h"
#include "capture/process/process_info_cache.h"
#include "core/exec/program_lookup.h"
#include "shared/clock.h"
#include "shared/string_utils.h"
#include "tests/fuzz/support/fuzz_check.h"
#include "tests/support/manual_clock.h"

namespace {

using Agent::kNsPerSecond;
using Agent::SudoLogParser;

// Reading times: just after a new year (a December stamp is last year's), in summer, and just
// after the epoch (where last year's stamps lie before it).
constexpr int64_t kReadingSeconds[] = {1704153605, 1719835200, 5};

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void checkRecord(const abschema::AuthEventData& record, std::string_view line) {
    check(!record.hostname.empty() && record.hostname.size() <= line.size());
    check(record.hostname.find(' ') == std::string::npos);
    check(record.username.size() <= line.size() && record.terminal.size() <= line.size());
    // "sudo " and the command, whose hidden values grow at most fourfold.
    check(record.program.empty() || Agent::startsWith(record.program, "sudo "));
    check(record.program.size() <= 5 + 4 * line.size());
    check(record.pid >= 0);
}

void splitLine(std::string_view line) {
    Agent::SudoLine parts;
    if (!SudoLogParser::splitSudoLine(line, parts).ok()) {
        return;
    }
    check(parts.rfc3339 == (!parts.timeText.empty() && std::isdigit(static_cast<unsigned char>(
                                                           parts.timeText[0])) != 0));
    check(!parts.hostname.empty() && parts.hostname.find(' ') == std::string::npos);
    check(parts.timeText.size() <= line.size());
    check(parts.rfc3339 ? parts.timeText.find(' ') == std::string::npos
                        : parts.timeText.find("  ") == std::string::npos);
    check(inside(parts.rest, line));
}

void readRfc3339(std::string_view text) {
    uint64_t timeNs = 7;
    if (!SudoLogParser::parseRfc3339Time(text, timeNs).ok()) {
        check(timeNs == 7);
        return;
    }
    check(text.size() >= 20);
    // The same instant written in UTC to the nanosecond reads back the same.
    const time_t seconds = static_cast<time_t>(timeNs / kNsPerSecond);
    struct tm utc {};
    check(::gmtime_r(&seconds, &utc) != nullptr);
    char written[64];
    const size_t length = ::strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%S", &utc);
    check(length > 0);
    std::snprintf(written + length, sizeof written - length, ".%09" PRIu64 "Z",
                  timeNs % static_cast<uint64_t>(kNsPerSecond));
    uint64_t again = 0;
    check(SudoLogParser::parseRfc3339Time(written, again).ok());
    check(again == timeNs);
}

void readSyslogTime(const std::string& text) {
    for (const int64_t nowSeconds : kReadingSeconds) {
        uint64_t timeNs = 7;
        if (!SudoLogParser::parseSyslogTime(text, nowSeconds * kNsPerSecond, timeNs).ok()) {
            continue;
        }
        check(timeNs % kNsPerSecond == 0);
        check(timeNs / kNsPerSecond <= static_cast<uint64_t>(nowSeconds + 24 * 3600));
    }
}

void readKeyValues(std::string_view text, std::string_view delimiter) {
    const std::vector<std::string_view> list = Agent::split(text, delimiter, false, 9999);
    std::string message;
    std::map<std::string, std::string> items;
    SudoLogParser::parseKeyValues(list, message, items);
    check(items.size() <= list.size());
    check(message.size() <= text.size());
    for (const auto& [key, value] : items) {
        check(!key.empty() && key == Agent::trim(key) && key == Agent::toLower(key));
        check(value == Agent::trim(value));
        check(key.size() + value.size() <= text.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Central European time: a stamp may name an hour that the spring change skips.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    TestSupport::ManualClock clock(kReadingSeconds[0] * kNsPerSecond);
    ProcessInfoCache processes(clock);
    (void)processes.add(4242, 999, 3, "/usr/bin/sudo");
    const SudoLogParser parser(processes, clock, Agent::ProgramLookup::instance());
    if (const auto record = parser.parseLine(line)) {
        check(line.size() < SudoLogParser::kMaxLineBytes);
        checkRecord(*record, line);
    }

    splitLine(line);
    readRfc3339(line);
    readRfc3339(std::string_view(line).substr(0, line.find(' ')));
    readSyslogTime(line);
    readKeyValues(line, ";");
    readKeyValues(line, " ");
    return 0;
}
