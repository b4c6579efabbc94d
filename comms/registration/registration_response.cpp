#include "comms/registration/registration_response.h"

#include <ctime>
#include <set>

#include <rapidjson/document.h>

#include "core/logging/log.h"
#include "core/status/status_file.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Registration, 0x17d46};

std::string stringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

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
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\0' || (isName && c == '=')) {
            return false;
        }
    }
    return !(isName && text.empty());
}

std::string timestampLine() { return "timestamp=" + std::to_string(std::time(nullptr)) + "\n"; }

}  // namespace

bool parseRegistrationResponse(std::string_view body, bool queryLatest, bool takeIsolation,
                               RegistrationResponse& out) {
    rapidjson::Document document;
    // Text after the value is a parse error (root not singular).
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    if (queryLatest) {
        out.version = stringMember(document, "version");
        out.downloadLink = stringMember(document, "download_link");
        const auto size = document.FindMember("download_size");
        if (size != document.MemberEnd() && (size->value.IsInt64() || size->value.IsUint64())) {
            out.downloadSize = static_cast<uint32_t>(
                size->value.IsUint64() ? size->value.GetUint64() : size->value.GetInt64());
        }
        out.hash = stringMember(document, "hash");
        return true;
    }

    const auto uninstall = document.FindMember("uninstall");
    if (uninstall != document.MemberEnd()) {
        out.uninstallReason =
            uninstall->value.IsObject() ? stringMember(uninstall->value, "reason") : "";
        if (out.uninstallReason.empty()) {
            out.uninstallReason = "Unknown";
        }
    }
    out.deviceSecret = stringMember(document, "device_secret");
    out.refreshToken = stringMember(document, "refresh_token");
    out.accessToken = stringMember(document, "access_token");

    const auto urls = document.FindMember("service_urls");
    if (urls != document.MemberEnd() && urls->value.IsArray()) {
        for (const auto& item : urls->value.GetArray()) {
            if (!isNameValue(item)) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:1121 invalid entry");
                continue;
            }
            const std::string name = stringMember(item, "name");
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
                OMBREL_LOG('W', kLog, "{:02d} {:x}:1143 ");
                continue;
            }
            std::string name = stringMember(item, "name");
            std::string value = stringMember(item, "value");
            if (!isSafeStatusText(name, true) || !isSafeStatusText(value, false)) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:1143 ");
                continue;
            }
            OMBREL_LOG('D', kLog, "{:02d} {:x}:1139 {}={}", name, value);
            if (seen.insert(name).second) {
                out.identifiers.emplace_back(std::move(name), std::move(value));
            }
        }
    }

    const auto config = document.FindMember("config");
    if (config != document.MemberEnd() && config->value.IsObject()) {
        out.configuration = stringMember(config->value, "config");
    }

    const auto isolation = document.FindMember("isolation");
    if (isolation != document.MemberEnd() && isolation->value.IsObject()) {
        const auto state = isolation->value.FindMember("isolation");
        if (state != isolation->value.MemberEnd() &&
            (state->value.IsInt64() || state->value.IsUint64())) {
            const uint32_t value = static_cast<uint32_t>(
                state->value.IsUint64() ? state->value.GetUint64() : state->value.GetInt64());
            if (value > 1) {
                OMBREL_LOG('I', kLog, "{:02d} {:x}:1170 IsoState: {}", value);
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

Result writeRegistrationStatus(bool success, int statusCode, std::string_view error) {
    std::string content = timestampLine();
    content += success ? "status=success\n" : "status=failed\n";
    if (statusCode != -1) {
        content += "httpcode=" + std::to_string(statusCode) + "\n";
    }
    if (!error.empty()) {
        content.append("error=").append(error).append("\n");
    }
    const Result written = writeStatusFile("registrationstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:214 err: {} {}", written.code, written.message);
        return Result(-1, "");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:217 wrote registrationstatus");
    return {};
}

Result writeIdentStatus(const std::vector<std::pair<std::string, std::string>>& identifiers) {
    std::string content = timestampLine();
    for (const auto& [name, value] : identifiers) {
        content.append(name).append("=").append(value).append("\n");
    }
    const Result written = writeStatusFile("identstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:256 err: {} {}", written.code, written.message);
        return Result(-1, "");
    }
    return {};
}

}  // namespace Agent::Comms
