#pragma once

// Which file paths are worth a file record. Three ordered rule lists: the write rules (files opened
// for creating or writing, and other changes), the read rules (files opened for reading) and the
// linked rules (second-stage rules that can overturn a positive write decision). The lists come
// from the `file_events` section of agent.conf, behind a fixed set of built-in write rules.
//
// Threads: evaluations on the capture event loop, loads on the configuration thread; every
// operation holds the engine's mutex, so an evaluation sees the lists before or after a load,
// never a mix.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "shared/result.h"

enum PathRuleMatch : uint32_t {
    kPathRulePrefix = 1,    // "^": the path begins with the text
    kPathRuleSuffix = 2,    // "$": the path ends with the text
    kPathRuleContains = 3,  // "~": the text occurs in the path
};

enum PathRuleAction : uint32_t {
    kPathRuleInclude = 1,  // "+": report
    kPathRuleExclude = 2,  // "-": do not report
    kPathRuleLabel = 3,    // ":": names a group for scoped rules, decides nothing
};

struct PathFilterRule {
    int64_t id = 0;       // 0 until numbered by a load
    uint32_t match = 0;   // a PathRuleMatch
    uint32_t action = 0;  // a PathRuleAction
    bool active = false;
    bool builtIn = false;
    std::string text;          // compared with the path
    std::string scope;         // the part before the colon of "scope:text"; empty without one
    int64_t linkedRuleId = 0;  // the rule this rule hangs on; 0 when not linked

    // Byte comparison of `text` with the path by `match`; an empty text matches every path.
    [[nodiscard]] bool matches(std::string_view path) const;
};

// Result codes of PathFilterEngine::load.
constexpr int32_t kPathRulesMalformed = 22;  // the document or the section is not usable
constexpr int32_t kPathRulesMissing = 2;     // the document has no `file_events` member

class PathFilterEngine {
public:
    // A new engine with three empty lists; the first load installs the built-in rules.
    static std::shared_ptr<PathFilterEngine> create();

    // "[id] +^ AD ->linked text scope": the rule as the debug listing shows it.
    static std::string formatRule(const PathFilterRule& rule);

    // Replaces the lists from the `file_events` section of the configuration text. The built-in
    // rules always come first in the write list; the rules of the previous load stay listed but
    // inactive until the next load. A failed load keeps the previous lists, except on an empty
    // engine, which gets the built-in rules all the same.
    virtual Result load(std::string_view configText) = 0;

    // The first matching include or exclude rule of the write list decides (true: report) and is
    // copied into `matched`; a matching label opens its group of scoped rules. No decision: false.
    [[nodiscard]] virtual bool matchWrite(std::string_view path, PathFilterRule& matched) = 0;
    // The same on the read list.
    [[nodiscard]] virtual bool matchRead(std::string_view path, PathFilterRule& matched) = 0;
    // The first linked rule of the write rule `ruleId` (or of every rule) that matches decides:
    // true for include. No such rule: true.
    [[nodiscard]] virtual bool matchLinked(int64_t ruleId, std::string_view path,
                                           PathFilterRule& matched) = 0;

    // Copies of the lists.
    virtual std::list<PathFilterRule> getWriteRules() const = 0;
    virtual std::list<PathFilterRule> getReadRules() const = 0;
    virtual std::list<PathFilterRule> getLinkedRules() const = 0;
    // Whether the read list holds any active rule, without copying it.
    [[nodiscard]] virtual bool hasReadRules() const = 0;

    virtual ~PathFilterEngine() = default;
};

// The built-in write rules, in order: /etc/, /boot/, /root/, /bin/ and /sbin/ are reported, and
// under the label /usr/ only /usr/bin/ and /usr/sbin/.
const std::list<PathFilterRule>& defaultFileEventRules();
