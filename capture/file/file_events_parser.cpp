#include "capture/file/file_events_parser.h"

#include <rapidjson/document.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace PathFilter {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Config, 0xac96};

constexpr std::size_t kMinimumRuleLength = 5;  // action, match and at least three bytes of text
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool actionOf(char marker, uint32_t& action) {
    switch (marker) {
        case '+': action = kPathRuleInclude; return true;
        case '-': action = kPathRuleExclude; return true;
        case ':': action = kPathRuleLabel; return true;
        default: return false;
    }
}

bool matchOf(char marker, uint32_t& match) {
    switch (marker) {
        case '^': match = kPathRulePrefix; return true;
        case '$': match = kPathRuleSuffix; return true;
        case '~': match = kPathRuleContains; return true;
        default: return false;
    }
}

// The list a section member feeds, or null when the member is not a rule array.
std::list<PathFilterRule>* targetOf(std::string_view name, std::list<PathFilterRule>& write,
                                    std::list<PathFilterRule>& read,
                                    std::list<PathFilterRule>& linked) {
    if (name.find("gress") == std::string_view::npos) {
        return nullptr;
    }
    if (Agent::startsWith(name, "in")) {
        return name.find("_read") != std::string_view::npos ? &read : &write;
    }
    return &linked;
}

Result parseSection(std::string_view configText, std::list<PathFilterRule>& write,
                    std::list<PathFilterRule>& read, std::list<PathFilterRule>& linked) {
    if (Agent::startsWith(configText, kByteOrderMark)) {
        configText.remove_prefix(kByteOrderMark.size());
    }
    rapidjson::Document document;
    document.Parse(configText.data(), configText.size());
    // A root of another type is never walked as an object.
    if (document.HasParseError() || !document.IsObject()) {
        return {kPathRulesMalformed, ""};
    }
    const auto section = document.FindMember("file_events");
    if (section == document.MemberEnd()) {
        return {kPathRulesMissing, ""};
    }
    if (!section->value.IsObject()) {
        return {kPathRulesMalformed, ""};
    }
    for (const auto& member : section->value.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        std::list<PathFilterRule>* target = targetOf(name, write, read, linked);
        if (target == nullptr || !member.value.IsArray()) {
            continue;
        }
        rapidjson::SizeType index = 0;
        for (const auto& element : member.value.GetArray()) {
            if (!element.IsString()) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:117 {} {}", name, index);
            } else {
                // A rule ends at its first NUL byte, if it holds one.
                const std::string_view rule(
                    element.GetString(), strnlen(element.GetString(), element.GetStringLength()));
                if (!parseRule(rule, *target).ok()) {
                    OMBREL_LOG('W', kLog, "{:02d} {:x}:138 {} {} {}", name, index, rule);
                }
            }
            ++index;
        }
    }
    return {};
}

}  // namespace

Result parseRule(std::string_view ruleText, std::list<PathFilterRule>& target) {
    PathFilterRule rule;
    if (ruleText.size() < kMinimumRuleLength || !actionOf(ruleText[0], rule.action) ||
        !matchOf(ruleText[1], rule.match)) {
        return {kPathRulesMalformed, ""};
    }
    const std::string_view rest = ruleText.substr(2);
    if (rest.find(':') != std::string_view::npos) {
        // "scope:text"; further colons belong to the text. A colon at either end, or two in a
        // row, leave only one part: such a rule names no usable scope and is refused.
        const std::vector<std::string_view> parts = Agent::split(rest, ":", false, 2);
        if (parts.size() != 2) {
            return {kPathRulesMalformed, ""};
        }
        rule.scope = std::string(parts[0]);
        rule.text = std::string(parts[1]);
    } else {
        rule.text = std::string(rest);
    }
    // Suffix and contains rules are too broad alone: they must stay inside a scope, and a label
    // has to be a prefix, because it opens a directory's group.
    if (rule.match != kPathRulePrefix && (rule.scope.empty() || rule.action == kPathRuleLabel)) {
        return {kPathRulesMalformed, ""};
    }
    rule.active = true;
    target.push_back(std::move(rule));
    return {};
}

Result parseFileEvents(std::string_view configText, std::list<PathFilterRule>& write,
                       std::list<PathFilterRule>& read, std::list<PathFilterRule>& linked) {
    try {
        return parseSection(configText, write, read, linked);
    } catch (const std::exception& e) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:146 invalid config {}", e.what());
        return {kPathRulesMalformed, e.what()};
    }
}

}  // namespace PathFilter
