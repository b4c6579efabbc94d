#pragma once

// Reads the sudo entries of an authentication log, with the traditional syslog time stamp
// ("Jan  5 10:00:00 web1 sudo[4242]: ...") or an RFC 3339 one, as rsyslog's high-precision format
// writes it ("2026-12-13T20:00:00.123456+00:00 web1 sudo[4242]: ..."): sudo's own command and
// refusal entries
//     <user> : [<reason> ; ]TTY=<tty> ; PWD=<dir> ; USER=<target> ; COMMAND=<command line>
// and PAM's authentication failures for sudo, from whichever module wrote them (pam_unix, pam_sss,
// pam_ldap, ...)
//     pam_unix(sudo:auth): <message>; logname=<user> ... tty=<tty> ... user=<user>
// and sudo's warnings, entries without a command, as failures
//     unable to resolve host web1: Name or service not known
// Every other line, every module's session lines and a module's note of an authentication that
// passed included, gives no record.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/auth_event_data.h"
#include "shared/clock.h"
#include "shared/result.h"

class ProcessInfoCache;

namespace Agent {

class ProgramLookup;

// The parts of one syslog line written by sudo.
struct SudoLine {
    // "Jan 5 10:00:00": the three time words joined by single blanks; or the one RFC 3339 word
    std::string timeText;
    bool rfc3339 = false;  // which of the two the stamp is
    std::string hostname;
    int32_t pid = 0;        // 0 when the program field carries none
    std::string_view rest;  // what follows the program field, a view into the line
};

// Threads: any; a parser keeps no state between lines.
class SudoLogParser {
public:
    // Longer lines give no record.
    static constexpr size_t kMaxLineBytes = 2048;

    // `processes` gives the process facts of the sudo process, when one of its pid existed at the
    // entry's time and runs sudo; `clock` the year of the entries and how far ahead of the
    // reading an entry may be stamped; `programs` where the paths of a command lead.
    SudoLogParser(const ProcessInfoCache& processes, const Clock& clock, ProgramLookup& programs);

    // The record of a sudo entry, or null for any other line and for an entry stamped more than a
    // day after its reading.
    std::shared_ptr<abschema::AuthEventData> parseLine(std::string_view line) const;

    // Splits a line whose program field is "sudo:" or "sudo[<pid>]:": the fifth word after a
    // traditional stamp, the third after an RFC 3339 one (a first word that begins with a digit).
    // Codes: -1 "Not a sudo log entry" for any other program, -1 "Not a recognised sudo log entry"
    // for a line with fewer words, -1 "Not a recognised entry with pid" when the pid is no 32-bit
    // number.
    static Result splitSudoLine(std::string_view line, SudoLine& out);

    // Adds key=value items to `items` (keys trimmed and lower-cased, values trimmed, a later key
    // replacing an earlier one). A first item without "=" is the entry's free text and goes to
    // `message`; an item without a key is skipped.
    static void parseKeyValues(const std::vector<std::string_view>& list, std::string& message,
                               std::map<std::string, std::string>& items);

    // A syslog time stamp ("Jan 5 10:00:00") in local time, in nanoseconds since the epoch. The
    // stamp carries no year: it gets the year of `nowNs`, or the year before when that would put
    // it more than a day after `nowNs` (a December entry read in January). Codes: -1 with an empty
    // text when the stamp does not parse; the system's error number when the time does not
    // convert.
    static Result parseSyslogTime(const std::string& text, int64_t nowNs, uint64_t& timeNs);

    // An RFC 3339 time stamp ("2026-12-13T20:00:00.123456+01:00", "...Z", a fraction of any
    // length or none, "T" and "Z" in either case) in nanoseconds since the epoch; digits of the
    // fraction past the ninth are dropped. Code -1 with an empty text when the stamp is malformed,
    // names no real date or time, or lies before the epoch or past what 64 bits of nanoseconds
    // hold (the year 2554).
    static Result parseRfc3339Time(std::string_view text, uint64_t& timeNs);

private:
    std::shared_ptr<abschema::AuthEventData> makeAuthEvent(
        const SudoLine& line, const std::string& subject, const std::string& message,
        const std::map<std::string, std::string>& items) const;

    const ProcessInfoCache& processes_;
    const Clock& clock_;
    ProgramLookup& programs_;
};

}  // namespace Agent
