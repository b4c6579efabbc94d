/*
 * Keeps three rule lists behind one mutex and answers path questions by walking them in order. A
 * load copies the previous rules, installs the built-ins on an empty engine and lets the parser
 * append the configured rules. It then numbers the new rules and links scoped and linked rules to
 * their owners by id before swapping the lists in. evaluate and matchLinked read those ids: a
 * scoped rule counts only after its label matched, and a linked rule only for its owning write
 * rule.
 */
#include "capture/file/path_filter_engine_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "capture/file/file_events_parser.h"
#include "core/logging/log.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Config, 0x7688};

// Built-in rules are always active prefix rules marked builtIn, which keeps them active through
// copyForReload and out of numberRules.
PathFilterRule builtIn(int64_t id, PathRuleAction action, const char* text,
                       const char* scope = "") {
    PathFilterRule rule;
    rule.id = id;
    rule.match = kPathRulePrefix;
    rule.action = action;
    rule.active = true;
    rule.builtIn = true;
    rule.text = text;
    rule.scope = scope;
    return rule;
}

bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

char actionChar(uint32_t action) {
    switch (action) {
        case kPathRuleInclude: return '+';
        case kPathRuleExclude: return '-';
        case kPathRuleLabel: return ':';
        default: return '?';
    }
}

char matchChar(uint32_t match) {
    switch (match) {
        case kPathRulePrefix: return '^';
        case kPathRuleSuffix: return '$';
        case kPathRuleContains: return '~';
        default: return '?';
    }
}

}  // namespace

const std::list<PathFilterRule>& defaultFileEventRules() {
    // Two rules share id 6 (the label and the first rule of its group); the next id is 7.
    static const std::list<PathFilterRule> rules = {
        builtIn(1, kPathRuleInclude, "/etc/"),
        builtIn(2, kPathRuleInclude, "/boot/"),
        builtIn(3, kPathRuleInclude, "/root/"),
        builtIn(4, kPathRuleInclude, "/bin/"),
        builtIn(5, kPathRuleInclude, "/sbin/"),
        builtIn(6, kPathRuleLabel, "/usr/"),
        builtIn(6, kPathRuleInclude, "/usr/bin/", "/usr/"),
        builtIn(7, kPathRuleInclude, "/usr/sbin/", "/usr/"),
    };
    return rules;
}

// Example: suffix text .conf matches /etc/a.conf, since the last five bytes compare equal; a text
// longer than the path matches nothing; an unknown match value is logged and fails.
bool PathFilterRule::matches(std::string_view path) const {
    switch (match) {
        case kPathRulePrefix: return beginsWith(path, text);
        case kPathRuleSuffix:
            return path.size() >= text.size() &&
                   path.compare(path.size() - text.size(), text.size(), text) == 0;
        case kPathRuleContains: return path.find(text) != std::string_view::npos;
        default: OMBREL_LOG('D', kLog, "{:02d} {:x}:300 {}", match); return false;
    }
}

std::shared_ptr<PathFilterEngine> PathFilterEngine::create() {
    return std::make_shared<PathFilterEngineImpl>();
}

// Example: the built-in /usr/bin/ rule, once linked to its label, prints as [6] +^ AD ->6
// /usr/bin/ /usr/.
std::string PathFilterEngine::formatRule(const PathFilterRule& rule) {
    char head[1024];
    const int written =
        std::snprintf(head, sizeof(head), "[%" PRId64 "] %c%c %c%c ->%" PRId64 " ", rule.id,
                      actionChar(rule.action), matchChar(rule.match), rule.active ? 'A' : ' ',
                      rule.builtIn ? 'D' : ' ', rule.linkedRuleId);
    std::string line(head, written > 0 ? static_cast<std::size_t>(written) : 0);
    line += rule.text;
    if (!rule.scope.empty()) {
        line += ' ';
        line += rule.scope;
    }
    return line;
}

namespace PathFilter {

// For each active scoped rule, the earlier active prefix rule with the longest text that begins
// its scope becomes its link, and the strict greater-than keeps the first of equal lengths.
// Example: scope /usr/ finds the label /usr/ with id 6. A rule that finds none is deactivated and
// logged.
void linkWithinList(std::list<PathFilterRule>& rules) {
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (!rule->active || rule->scope.empty()) {
            continue;
        }
        int64_t linked = 0;
        std::size_t longest = 0;
        for (auto candidate = rules.begin(); candidate != rule; ++candidate) {
            if (!candidate->active || candidate->match != kPathRulePrefix ||
                !beginsWith(rule->scope, candidate->text)) {
                continue;
            }
            if (linked == 0 || candidate->text.size() > longest) {
                linked = candidate->id;
                longest = candidate->text.size();
            }
        }
        rule->linkedRuleId = linked;
        if (linked == 0) {
            rule->active = false;
            OMBREL_LOG('I', kLog, "{:02d} {:x}:240 {}", PathFilterEngine::formatRule(*rule));
        }
    }
}

// Each active configured linked rule is owned by the last fitting active write rule that is not a
// suffix or contains rule, since later fits overwrite owner. A prefix rule fits a write rule whose
// text begins its own, e.g. /etc/ssh/ under /etc/ (id 1). Any other rule fits a write rule whose
// text begins with its scope.
void linkToWriteRules(std::list<PathFilterRule>& linked, const std::list<PathFilterRule>& write) {
    for (PathFilterRule& rule : linked) {
        if (!rule.active || rule.builtIn) {
            continue;
        }
        int64_t owner = 0;
        for (const PathFilterRule& candidate : write) {
            if (!candidate.active || candidate.match == kPathRuleSuffix ||
                candidate.match == kPathRuleContains) {
                continue;
            }
            const bool fits = rule.match == kPathRulePrefix
                                  ? beginsWith(rule.text, candidate.text)
                                  : beginsWith(candidate.text, rule.scope);
            if (fits) {
                owner = candidate.id;
            }
        }
        rule.linkedRuleId = owner;
        if (owner == 0) {
            rule.active = false;
            if (!rule.scope.empty()) {
                OMBREL_LOG('I', kLog, "{:02d} {:x}:184 {}", PathFilterEngine::formatRule(rule));
            } else {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:180 {}", PathFilterEngine::formatRule(rule));
            }
        }
    }
}

// Only rules active in the current lists survive, so the rules of the load before last vanish.
// Carried rules keep their id and link and stay inactive unless built-in.
std::list<PathFilterRule> copyForReload(const std::list<PathFilterRule>& rules) {
    std::list<PathFilterRule> copy;
    for (const PathFilterRule& rule : rules) {
        if (rule.active) {
            copy.push_back(rule);
            copy.back().active = rule.builtIn;
        }
    }
    return copy;
}

// label holds the id of the latest matching label, and a scoped rule is tried only when its link
// equals it. Example with only the built-ins: /usr/bin/ls sets label to 6 at the /usr/ label, then
// matches the scoped /usr/bin/ include, giving true. /usr/lib/x matches only the label and ends
// false, with the label copied into matched.
bool evaluate(const std::list<PathFilterRule>& rules, std::string_view path,
              PathFilterRule& matched) {
    int64_t label = 0;
    for (const PathFilterRule& rule : rules) {
        if (!rule.active || (!rule.scope.empty() && rule.linkedRuleId != label)) {
            continue;
        }
        if (!rule.matches(path)) {
            continue;
        }
        matched = rule;
        switch (rule.action) {
            case kPathRuleInclude: return true;
            case kPathRuleExclude: return false;
            case kPathRuleLabel: label = rule.id; break;
            default: break;
        }
    }
    return false;
}

}  // namespace PathFilter

Result PathFilterEngineImpl::load(std::string_view configText) {
    Lists next;
    const Result result = loadFileEventRules(configText, next);
    std::lock_guard<std::mutex> guard(lock_);
    // A failed load is kept only on an engine without write rules, so the built-ins are in force
    // even when the first load fails.
    if (lists_.write.empty() || result.ok()) {
        lists_ = std::move(next);
    }
    return result;
}

Result PathFilterEngineImpl::loadFileEventRules(std::string_view configText, Lists& next) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        next.write = PathFilter::copyForReload(lists_.write);
        next.read = PathFilter::copyForReload(lists_.read);
        next.linked = PathFilter::copyForReload(lists_.linked);
    }
    if (next.write.empty()) {
        // The built-in rules are linked as they are installed: even a load that fails at once
        // must leave /usr/bin/ and /usr/sbin/ reported, not cut off from their label.
        next.write = defaultFileEventRules();
        PathFilter::linkWithinList(next.write);
        next.linked.clear();
    }
    // The parser appends after the carried rules, so the built-ins stay first and new rules keep
    // id 0 until numbered.
    Result result = PathFilter::parseFileEvents(configText, next.write, next.read, next.linked);
    if (!result.ok()) {
        return result;
    }
    // Numbering must come before linking, which works on ids. Write rules are linked within their
    // list before the linked rules get owners, so a scoped write rule deactivated there cannot own
    // one.
    numberRules(next.write);
    numberRules(next.read);
    numberRules(next.linked);
    PathFilter::linkWithinList(next.write);
    PathFilter::linkToWriteRules(next.linked, next.write);
    PathFilter::linkWithinList(next.read);
    return {};
}

void PathFilterEngineImpl::numberRules(std::list<PathFilterRule>& rules) {
    for (PathFilterRule& rule : rules) {
        // Carried rules keep their ids and built-ins their fixed ones; only new active configured
        // rules draw the next value of lastRuleId_.
        if (rule.active && !rule.builtIn && rule.id == 0) {
            rule.id = ++lastRuleId_;
        }
    }
}

bool PathFilterEngineImpl::matchWrite(std::string_view path, PathFilterRule& matched) {
    std::lock_guard<std::mutex> guard(lock_);
    return PathFilter::evaluate(lists_.write, path, matched);
}

bool PathFilterEngineImpl::matchRead(std::string_view path, PathFilterRule& matched) {
    std::lock_guard<std::mutex> guard(lock_);
    return PathFilter::evaluate(lists_.read, path, matched);
}

bool PathFilterEngineImpl::matchLinked(int64_t ruleId, std::string_view path,
                                       PathFilterRule& matched) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const PathFilterRule& rule : lists_.linked) {
        // A rule with link 0 applies to every ruleId. The first match decides, and an exclude or
        // label gives false; with no match the write decision stands and the result is true.
        if (!rule.active || (rule.linkedRuleId != 0 && rule.linkedRuleId != ruleId)) {
            continue;
        }
        if (rule.matches(path)) {
            matched = rule;
            return rule.action == kPathRuleInclude;
        }
    }
    return true;
}

std::list<PathFilterRule> PathFilterEngineImpl::getWriteRules() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lists_.write;
}

std::list<PathFilterRule> PathFilterEngineImpl::getReadRules() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lists_.read;
}

std::list<PathFilterRule> PathFilterEngineImpl::getLinkedRules() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lists_.linked;
}

bool PathFilterEngineImpl::hasReadRules() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The previous load's rules stay listed, inactive, until the next load: only rules in force
    // count, or a reload that dropped every read rule would leave read-only opens judged.
    return std::any_of(lists_.read.begin(), lists_.read.end(),
                       [](const PathFilterRule& rule) { return rule.active; });
}
