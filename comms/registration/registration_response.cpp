/*
 * Reads the registration server's JSON answer into a RegistrationResponse and writes the
 * registrationstatus and identstatus files. parseRegistrationResponse parses once, then handles
 * one of two answer kinds. A "latest" answer gives only the update fields. A registration answer
 * first passes answerWithinBounds, which checks every bounded string in the arrays and the
 * isolation object; then secrets, tokens, service URLs, identifiers, configuration and isolation
 * data are copied. Both status writers build name=value lines after a timestamp line and hand them
 * to StatusFiles::write under a fixed name.
 */
#include "comms/registration/registration_response.h"

#include <set>

#include <rapidjson/document.h>

#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/status/status_file.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Registration, 0x17d46};

// A missing member, or one of another type, reads as the empty string, so absent and "" look the
// same to callers.
std::string stringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// The string member `name` of `object` into `out` when it is within `bound`.
bool boundedMember(const rapidjson::Value& object, const char* name, size_t bound,
                   std::string& out) {
    // out is overwritten before the check, so on a false return it holds the over-long text;
    // callers here then return false at once.
    out = stringMember(object, name);
    return withinBound(name, out.size(), bound);
}

// Every string that the answer carries where a bound applies, checked before anything is taken.
bool answerWithinBounds(const rapidjson::Value& root) {
    // Applies check to every element of object[array]. A missing member or a non-array passes, so
    // only arrays that exist are bounded.
    const auto each = [](const rapidjson::Value& object, const char* array, auto check) {
        const auto member = object.FindMember(array);
        if (member == object.MemberEnd() || !member->value.IsArray()) {
            return true;
        }
        for (const auto& item : member->value.GetArray()) {
            if (!check(item)) {
                return false;
            }
        }
        return true;
    };
    // Non-string values count as 0 bytes, so no bound applies to them; the parser's type checks
    // skip them later.
    const auto text = [](const rapidjson::Value& value) -> size_t {
        return value.IsString() ? value.GetStringLength() : 0;
    };
    // Gives the length of object[name] when object is an object holding a string there, else 0;
    // e.g. {"name": 5} counts 0.
    const auto member = [&text](const rapidjson::Value& object, const char* name) -> size_t {
        if (!object.IsObject()) {
            return 0;
        }
        const auto found = object.FindMember(name);
        return found == object.MemberEnd() ? 0 : text(found->value);
    };
    // Names in both arrays use the identifier bound; only service URL values get the URL bound.
    if (!each(root, "service_urls",
              [&member](const rapidjson::Value& item) {
                  return withinBound("service_urls name", member(item, "name"),
                                     kMaxIdentifierBytes) &&
                         withinBound("service_urls value", member(item, "value"), kMaxUrlBytes);
              }) ||
        !each(root, "identifiers", [&member](const rapidjson::Value& item) {
            return withinBound("identifiers name", member(item, "name"), kMaxIdentifierBytes) &&
                   withinBound("identifiers value", member(item, "value"), kMaxIdentifierBytes);
        })) {
        return false;
    }
    // Without an isolation object there is nothing more to bound.
    const auto isolation = root.FindMember("isolation");
    if (isolation == root.MemberEnd() || !isolation->value.IsObject()) {
        return true;
    }
    // request_id is bounded, as is every string in each rule's values array. Non-object rules and
    // rules without a values array pass, matching what the parser later skips.
    return withinBound("request_id", member(isolation->value, "request_id"), kMaxIdentifierBytes) &&
           each(isolation->value, "exclusion_rules", [&text](const rapidjson::Value& rule) {
               if (!rule.IsObject()) {
                   return true;
               }
               const auto values = rule.FindMember("values");
               if (values == rule.MemberEnd() || !values->value.IsArray()) {
                   return true;
               }
               for (const auto& value : values->value.GetArray()) {
                   if (!withinBound("exclusion_rules values", text(value), kMaxExclusionBytes)) {
                       return false;
                   }
               }
               return true;
           });
}

// Only elements whose name and value are both strings are taken from service_urls and identifiers;
// others are logged and skipped.
bool isNameValue(const rapidjson::Value& item) {
    if (!item.IsObject()) {
        return false;
    }
    const auto name = item.FindMember("name");
    const auto value = item.FindMember("value");
    return name != item.MemberEnd() && name->value.IsString() && value != item.MemberEnd() &&
           value->value.IsString();
}

// A status-file line must stay one line, and an identifier name must stay one key.
bool isSafeStatusText(std::string_view text, bool isName) {
    // identstatus holds one name=value per line, so a line break or NUL would split an entry, and
    // an '=' in the name would move the split point. "a=b" is refused as a name but kept as a
    // value.
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\0' || (isName && c == '=')) {
            return false;
        }
    }
    // An empty name is refused; an empty value is allowed.
    return !(isName && text.empty());
}

std::string timestampLine(const Clock& clock) {
    // Counts whole seconds: 2,500,000,000 ns gives "timestamp=2\n".
    return "timestamp=" + std::to_string(clock.realtimeNs() / kNsPerSecond) + "\n";
}

}  // namespace

// Only a refusal is logged, rate-limited and with the field's name, its size and the bound.
bool withinBound(const char* name, size_t bytes, size_t bound) {
    if (bytes <= bound) {
        return true;
    }
    OMBREL_LOG_LIMITED('W', kLog,
                       "{:02d} {:x}:1185 answer refused: {} holds {} bytes, more than {}", name,
                       bytes, bound);
    return false;
}

bool parseRegistrationResponse(std::string_view body, bool queryLatest, bool takeIsolation,
                               RegistrationResponse& out) {
    rapidjson::Document document;
    // Text after the value is a parse error (root not singular).
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    // A latest-version answer reads only version, download_link, hash and download_size. Missing
    // strings become empty, the call still succeeds, and no registration field is read.
    if (queryLatest) {
        if (!boundedMember(document, "version", kMaxIdentifierBytes, out.version) ||
            !boundedMember(document, "download_link", kMaxUrlBytes, out.downloadLink) ||
            !boundedMember(document, "hash", kMaxIdentifierBytes, out.hash)) {
            return false;
        }
        const auto size = document.FindMember("download_size");
        // download_size is taken only when it is an integer, signed or unsigned; otherwise
        // out.downloadSize keeps its prior value.
        if (size != document.MemberEnd() && (size->value.IsInt64() || size->value.IsUint64())) {
            out.downloadSize = static_cast<uint32_t>(
                size->value.IsUint64() ? size->value.GetUint64() : size->value.GetInt64());
        }
        return true;
    }

    // All array and isolation bounds are checked before any of them is copied, so one over-long
    // entry refuses the whole answer.
    if (!answerWithinBounds(document)) {
        return false;
    }
    const auto uninstall = document.FindMember("uninstall");
    // The reason is read only when uninstall is an object. Any uninstall member still ends with a
    // non-empty reason, because an empty one becomes "Unknown".
    if (uninstall != document.MemberEnd()) {
        if (uninstall->value.IsObject() &&
            !boundedMember(uninstall->value, "reason", kMaxIdentifierBytes, out.uninstallReason)) {
            return false;
        }
        if (out.uninstallReason.empty()) {
            out.uninstallReason = "Unknown";
        }
    }
    // These are plain top-level members, so they are bounded here rather than in
    // answerWithinBounds; missing ones read as empty.
    if (!boundedMember(document, "device_secret", kMaxIdentifierBytes, out.deviceSecret) ||
        !boundedMember(document, "refresh_token", kMaxTokenBytes, out.refreshToken) ||
        !boundedMember(document, "access_token", kMaxTokenBytes, out.accessToken)) {
        return false;
    }

    const auto urls = document.FindMember("service_urls");
    if (urls != document.MemberEnd() && urls->value.IsArray()) {
        for (const auto& item : urls->value.GetArray()) {
            if (!isNameValue(item)) {
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:1121 invalid entry");
                continue;
            }
            const std::string name = stringMember(item, "name");
            // Only "telemetry" and "fr" are used; other names are ignored, and a repeated name
            // overwrites the earlier value.
            if (name == "telemetry") {
                out.telemetryUrl = stringMember(item, "value");
            } else if (name == "fr") {
                out.fileRequestUrl = stringMember(item, "value");
            }
        }
    }

    const auto identifiers = document.FindMember("identifiers");
    if (identifiers != document.MemberEnd() && identifiers->value.IsArray()) {
        std::set<std::string> seen;
        for (const auto& item : identifiers->value.GetArray()) {
            if (!isNameValue(item)) {
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:1143 ");
                continue;
            }
            std::string name = stringMember(item, "name");
            std::string value = stringMember(item, "value");
            if (!isSafeStatusText(name, true) || !isSafeStatusText(value, false)) {
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:1143 ");
                continue;
            }
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:1139 {}={}", escapeForLog(name),
                               escapeForLog(value));
            // For a repeated identifier name the first value wins, and identifiers keep the
            // answer's order.
            if (seen.insert(name).second) {
                out.identifiers.emplace_back(std::move(name), std::move(value));
            }
        }
    }

    const auto config = document.FindMember("config");
    if (config != document.MemberEnd() && config->value.IsObject()) {
        // Takes the string config.config; it is empty when missing or not a string.
        out.configuration = stringMember(config->value, "config");
    }

    const auto isolation = document.FindMember("isolation");
    if (isolation != document.MemberEnd() && isolation->value.IsObject()) {
        const auto state = isolation->value.FindMember("isolation");
        if (state != isolation->value.MemberEnd() &&
            (state->value.IsInt64() || state->value.IsUint64())) {
            const uint32_t value = static_cast<uint32_t>(
                state->value.IsUint64() ? state->value.GetUint64() : state->value.GetInt64());
            // Only states 0 and 1 are used; a larger value is logged and the block ignored. A
            // negative number converts to a large uint32_t, so it lands here as well.
            if (value > 1) {
                OMBREL_LOG_LIMITED('I', kLog, "{:02d} {:x}:1170 IsoState: {}", value);
            } else if (takeIsolation) {
                out.isolationPresent = true;
                out.isolate = value == 1;
                out.requestId = stringMember(isolation->value, "request_id");
                const auto rules = isolation->value.FindMember("exclusion_rules");
                if (rules != isolation->value.MemberEnd() && rules->value.IsArray()) {
                    for (const auto& rule : rules->value.GetArray()) {
                        if (!rule.IsObject()) {
                            continue;
                        }
                        const auto values = rule.FindMember("values");
                        if (values == rule.MemberEnd() || !values->value.IsArray()) {
                            continue;
                        }
                        // Non-string values are skipped; strings from all rules are appended in
                        // order into one list.
                        for (const auto& v : values->value.GetArray()) {
                            if (v.IsString()) {
                                out.exclusions.emplace_back(v.GetString(), v.GetStringLength());
                            }
                        }
                    }
                }
            }
        }
    }
    return true;
}

Result writeRegistrationStatus(const StatusFiles& files, const Clock& clock, bool success,
                               int statusCode, std::string_view error) {
    std::string content = timestampLine(clock);
    content += success ? "status=success\n" : "status=failed\n";
    // A statusCode of -1 leaves out the httpcode line, and the three-argument overload passes -1.
    // A failure with 404 and error "x" gives
    // "timestamp=N\nstatus=failed\nhttpcode=404\nerror=x\n".
    if (statusCode != -1) {
        content += "httpcode=" + std::to_string(statusCode) + "\n";
    }
    if (!error.empty()) {
        content.append("error=").append(error).append("\n");
    }
    const Result written = files.write("registrationstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:214 err: {} {}", written.code,
                   escapeForLog(written.message));
        // A write failure is logged with the writer's own code and message, then reported as -1
        // with an empty message.
        return Result(-1, "");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:217 wrote registrationstatus");
    return {};
}

Result writeRegistrationStatus(const StatusFiles& files, const Clock& clock, bool success,
                               std::string_view error) {
    return writeRegistrationStatus(files, clock, success, -1, error);
}

Result writeIdentStatus(const StatusFiles& files, const Clock& clock,
                        const std::vector<std::pair<std::string, std::string>>& identifiers) {
    std::string content = timestampLine(clock);
    // Writes one name=value line per identifier after the timestamp, in the given order. The text
    // is not checked here, so the line format rests on the pairs having passed isSafeStatusText.
    for (const auto& [name, value] : identifiers) {
        content.append(name).append("=").append(value).append("\n");
    }
    const Result written = files.write("identstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:256 err: {} {}", written.code,
                   escapeForLog(written.message));
        return Result(-1, "");
    }
    return {};
}

}  // namespace Agent::Comms
