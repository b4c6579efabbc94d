#include "capture/logins/sudo_log_parser.h"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "capture/logins/login_process.h"
#include "capture/process/process_info_cache.h"
#include "core/exec/program_lookup.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Activity, 0x1e2b9};
// How far after the reading time a stamp may lie: a stamp without a year is taken to be from the
// year before, one with a year gives no record.
constexpr time_t kFutureSlackSeconds = 24 * 3600;
constexpr int32_t kMaxSegments = 9999;

// What a PAM module says of sudo's authentication: "pam_unix(sudo:auth)", and in the same form
// "pam_sss(sudo:auth)" on hosts that authenticate through SSSD, "pam_ldap(sudo:auth)", ...
bool isPamAuthSubject(std::string_view subject) {
    constexpr std::string_view kPhase = "(sudo:auth)";
    return subject.size() > kPhase.size() &&  // a module's name comes first
           subject.substr(subject.size() - kPhase.size()) == kPhase;
}

// The next blank-separated word of `text`, which then holds what follows the word.
std::string_view nextWord(std::string_view& text) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        text = {};
        return {};
    }
    const size_t end = text.find(' ', begin);
    const std::string_view word = text.substr(begin, end - begin);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    return word;
}

std::string trimmed(std::string_view text) { return trim(std::string(text)); }

// Where the COMMAND item of one of sudo's own entries begins, or npos: the first item whose key,
// read as parseKeyValues reads keys, is "command", so that no command reaches a record unmasked
// as an item. sudo writes the command last and leaves the ";" inside it as it is, so the command
// runs from there to the line end.
size_t commandItemStart(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t semicolon = text.find(';', begin);
        const std::string_view item = text.substr(begin, semicolon - begin);
        const size_t equals = item.find('=');
        if (equals != std::string_view::npos &&
            toLower(trimmed(item.substr(0, equals))) == "command") {
            return begin;
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        begin = semicolon + 1;
    }
    return std::string_view::npos;
}

// mktime of a copy of `broken`: 0, or the system's error number.
int toCalendarTime(struct tm broken, time_t& out) {
    errno = 0;
    out = ::mktime(&broken);
    return out == static_cast<time_t>(-1) && errno != 0 ? errno : 0;
}

}  // namespace

SudoLogParser::SudoLogParser(const ProcessInfoCache& processes, const Clock& clock,
                             ProgramLookup& programs)
    : processes_(processes), clock_(clock), programs_(programs) {}

Result SudoLogParser::splitSudoLine(std::string_view line, SudoLine& out) {
    std::string_view text = line;
    const std::string_view first = nextWord(text);
    const bool rfc3339 = !first.empty() && first[0] >= '0' && first[0] <= '9';
    std::string_view words[4] = {first};
    for (size_t i = 1; i < (rfc3339 ? 2 : 4); ++i) {
        words[i] = nextWord(text);
    }
    const std::string_view program = nextWord(text);
    if (program.empty()) {
        return Result(-1, "Not a recognised sudo log entry");
    }
    int32_t pid = 0;
    if (program != "sudo:") {
        constexpr std::string_view kOpen = "sudo[";
        constexpr std::string_view kClose = "]:";
        if (!startsWith(program, kOpen) || program.size() < kOpen.size() + kClose.size() ||
            program.substr(program.size() - kClose.size()) != kClose) {
            return Result(-1, "Not a sudo log entry");
        }
        const std::string_view number =
            program.substr(kOpen.size(), program.size() - kOpen.size() - kClose.size());
        const char* numberEnd = number.data() + number.size();
        const auto [end, error] = std::from_chars(number.data(), numberEnd, pid);
        if (error != std::errc() || end != numberEnd) {
            return Result(-1, "Not a recognised entry with pid");
        }
    }
    if (rfc3339) {
        out.timeText = std::string(words[0]);
        out.hostname = std::string(words[1]);
    } else {
        out.timeText =
            std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]);
        out.hostname = std::string(words[3]);
    }
    out.rfc3339 = rfc3339;
    out.pid = pid;
    out.rest = text;
    return {};
}

void SudoLogParser::parseKeyValues(const std::vector<std::string_view>& list, std::string& message,
                                   std::map<std::string, std::string>& items) {
    if (list.empty()) {
        return;
    }
    size_t first = 0;
    if (list[0].find('=') == std::string_view::npos) {
        message = trimmed(list[0]);
        first = 1;
    }
    for (size_t i = first; i < list.size(); ++i) {
        const std::vector<std::string_view> parts = split(list[i], "=", false, 2);
        const std::string key = parts.empty() ? std::string() : toLower(trimmed(parts[0]));
        if (key.empty()) {
            continue;  // "=" alone, or no key before it
        }
        items[key] = parts.size() > 1 ? trimmed(parts[1]) : std::string();
    }
}

std::shared_ptr<abschema::AuthEventData> SudoLogParser::parseLine(std::string_view line) const {
    if (line.size() >= kMaxLineBytes) {
        return nullptr;
    }
    SudoLine sudo;
    if (!splitSudoLine(line, sudo).ok()) {
        return nullptr;
    }
    const std::vector<std::string_view> parts = split(sudo.rest, ": ", false, 2);
    if (parts.size() != 2) {
        return nullptr;
    }
    const std::string subject = trimmed(parts[0]);
    std::string message;
    std::map<std::string, std::string> items;
    if (isPamAuthSubject(subject)) {
        const std::vector<std::string_view> segments = split(parts[1], ";", true, kMaxSegments);
        if (!segments.empty()) {
            message = trimmed(segments[0]);
        }
        // Some modules also note an authentication that passed; the use of sudo that follows is
        // reported by sudo's own entry, and this one is no failure.
        if (startsWith(message, "authentication success")) {
            return nullptr;
        }
        if (segments.size() > 1) {
            parseKeyValues(split(segments[1], " ", false, kMaxSegments), message, items);
        }
    } else if (subject.find("(sudo:") != std::string::npos) {
        return nullptr;  // every module's sessions, and the other phases, say nothing of a failure
    } else {
        // sudo's own entry. One without a command is one of its warnings ("unable to resolve host
        // web1: ..."), whose text is the message: a failure without user, terminal or program.
        const size_t command = commandItemStart(parts[1]);
        parseKeyValues(split(parts[1].substr(0, command), ";", false, kMaxSegments), message,
                       items);
        if (command != std::string_view::npos) {
            const std::string_view commandItem = parts[1].substr(command);
            std::string commandText = trimmed(commandItem.substr(commandItem.find('=') + 1));
            // sudo logs the arguments joined by blanks; the enrolment key is hidden as in the
            // agent's process records. sudo logs the path where it found the program, a link's own
            // path included: only the file it leads to tells the agent's program run through a link
            // of another name. A relative path is followed from the folder sudo ran in (PWD), and
            // the files are looked at when the line is read, not when it was written, with a
            // deadline: a path can lead into a file system that never answers.
            const auto pwd = items.find("pwd");
            const std::string cwd = pwd != items.end() ? pwd->second : std::string();
            (void)maskSecretText(commandText, programs_.resolverFor(cwd));
            items["command"] = std::move(commandText);
        }
    }
    return makeAuthEvent(sudo, subject, message, items);
}

std::shared_ptr<abschema::AuthEventData> SudoLogParser::makeAuthEvent(
    const SudoLine& line, const std::string& subject, const std::string& message,
    const std::map<std::string, std::string>& items) const {
    auto record = std::make_shared<abschema::AuthEventData>();
    record->success = message.empty();
    record->hostname = line.hostname;
    const int64_t nowNs = clock_.realtimeNs();
    const Result time = line.rfc3339 ? parseRfc3339Time(line.timeText, record->timestampNs)
                                     : parseSyslogTime(line.timeText, nowNs, record->timestampNs);
    // A stamp with a year is bounded as one without (which then falls in the year before).
    const int64_t latestNs = nowNs + kFutureSlackSeconds * kNsPerSecond;
    if (!time.ok() || record->timestampNs > static_cast<uint64_t>(latestNs)) {
        OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:192 {}", escapeForLog(line.timeText));
        return nullptr;
    }
    if (const auto user = items.find("user"); user != items.end()) {
        // In sudo's own entries "USER" is the target account; the invoking user is the subject.
        record->username = isPamAuthSubject(subject) ? user->second : subject;
    }
    if (const auto tty = items.find("tty"); tty != items.end()) {
        record->terminal = tty->second;
    }
    if (const auto command = items.find("command"); command != items.end()) {
        record->program = "sudo " + command->second;
    }
    // Anyone may write a line that calls itself sudo's: only a sudo process is the entry's.
    (void)attachLoggedProcess(line.pid, processes_, *record, "sudo");
    return record;
}

Result SudoLogParser::parseSyslogTime(const std::string& text, int64_t nowNs, uint64_t& timeNs) {
    struct tm parsed {};
    if (::strptime(text.c_str(), "%b %d %H:%M:%S", &parsed) == nullptr) {
        return Result(-1, "");
    }
    const time_t now = static_cast<time_t>(nowNs / kNsPerSecond);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) {
        return Result(-1, "");
    }
    local.tm_mon = parsed.tm_mon;
    local.tm_mday = parsed.tm_mday;
    local.tm_hour = parsed.tm_hour;
    local.tm_min = parsed.tm_min;
    local.tm_sec = parsed.tm_sec;
    // Whether daylight saving applies is a matter of the entry's date, not of today's.
    local.tm_isdst = -1;

    time_t when = 0;
    if (const int error = toCalendarTime(local, when); error != 0) {
        return Result(error, errorText(error));
    }
    if (when > now + kFutureSlackSeconds) {
        local.tm_year -= 1;
        if (const int error = toCalendarTime(local, when); error != 0) {
            return Result(error, errorText(error));
        }
    }
    if (when < 0) {
        return Result(-1, "");
    }
    timeNs = static_cast<uint64_t>(when) * kNsPerSecond;
    return {};
}

Result SudoLogParser::parseRfc3339Time(std::string_view text, uint64_t& timeNs) {
    size_t at = 0;
    // Reads exactly `count` digits at `at`.
    const auto number = [&](size_t count, int& out) {
        if (text.size() - at < count) {
            return false;
        }
        out = 0;
        for (size_t end = at + count; at < end; ++at) {
            if (text[at] < '0' || text[at] > '9') {
                return false;
            }
            out = out * 10 + (text[at] - '0');
        }
        return true;
    };
    const auto separator = [&](std::string_view accepted) {
        if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos) {
            return false;
        }
        ++at;
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !separator("-") || !number(2, month) || !separator("-") ||
        !number(2, day) || !separator("Tt") || !number(2, hour) || !separator(":") ||
        !number(2, minute) || !separator(":") || !number(2, second)) {
        return Result(-1, "");
    }
    uint64_t fractionNs = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t digits = at;
        uint64_t scale = kNsPerSecond;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            scale /= 10;  // 0 past the ninth digit
            fractionNs += scale * static_cast<uint64_t>(text[at] - '0');
        }
        if (at == digits) {
            return Result(-1, "");
        }
    }
    int offsetSeconds = 0;
    if (!separator("Zz")) {
        const bool ahead = at < text.size() && text[at] == '+';
        int offsetHours = 0, offsetMinutes = 0;
        if (!separator("+-") || !number(2, offsetHours) || !separator(":") ||
            !number(2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return Result(-1, "");
        }
        offsetSeconds = (ahead ? 1 : -1) * (offsetHours * 3600 + offsetMinutes * 60);
    }
    if (at != text.size()) {
        return Result(-1, "");
    }
    // A leap second (60) is allowed; it is counted as the first second of the next minute.
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
        (month == 2 && day == 29 && !leapYear) || hour > 23 || minute > 59 || second > 60) {
        return Result(-1, "");
    }
    struct tm broken {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    const int64_t seconds = static_cast<int64_t>(::timegm(&broken)) - offsetSeconds;
    if (seconds < 0 || static_cast<uint64_t>(seconds) >= UINT64_MAX / kNsPerSecond) {
        return Result(-1, "");
    }
    timeNs = static_cast<uint64_t>(seconds) * kNsPerSecond + fractionNs;
    return {};
}

}  // namespace Agent
