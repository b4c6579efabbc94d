#pragma once

// Reading the `file_events` section of agent.conf into path rules. Each member whose value is an
// array and whose name contains "gress" feeds one list: names beginning with "in" the write rules
// (with "_read" in them, the read rules), any other name the linked rules. Each element is one rule
// string: an action byte (+ - :), a match byte (^ $ ~) and the rule text, optionally written as
// "scope:text".

#include <list>
#include <string_view>

#include "capture/file/path_filter_engine.h"

namespace PathFilter {

// Appends the configured rules (unnumbered, active) to the three lists. A rejected rule string or
// a non-string element is logged and skipped; the result is then still success.
Result parseFileEvents(std::string_view configText, std::list<PathFilterRule>& write,
                       std::list<PathFilterRule>& read, std::list<PathFilterRule>& linked);

// Appends the rule that `ruleText` describes to `target`; code kPathRulesMalformed, with nothing
// appended, when the text is not an acceptable rule.
Result parseRule(std::string_view ruleText, std::list<PathFilterRule>& target);

}  // namespace PathFilter
