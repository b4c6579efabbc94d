#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

#include "capture/file/path_filter_engine.h"
#include "shared/non_copyable.h"

class PathFilterEngineImpl final : public PathFilterEngine, NonCopyable {
public:
    // Configured rules are numbered from here on, across every load of this engine.
    static constexpr int64_t kFirstRuleId = 100;

    Result load(std::string_view configText) override;
    bool matchWrite(std::string_view path, PathFilterRule& matched) override;
    bool matchRead(std::string_view path, PathFilterRule& matched) override;
    bool matchLinked(int64_t ruleId, std::string_view path, PathFilterRule& matched) override;
    std::list<PathFilterRule> getWriteRules() const override;
    std::list<PathFilterRule> getReadRules() const override;
    std::list<PathFilterRule> getLinkedRules() const override;
    bool hasReadRules() const override;

private:
    struct Lists {
        std::list<PathFilterRule> write;
        std::list<PathFilterRule> read;
        std::list<PathFilterRule> linked;
    };

    // Builds the lists of a load into `next`; the parser's result.
    Result loadFileEventRules(std::string_view configText, Lists& next);
    void numberRules(std::list<PathFilterRule>& rules);

    mutable std::mutex lock_;  // guards lists_
    Lists lists_;
    int64_t lastRuleId_ = kFirstRuleId - 1;  // touched by loads only, which never overlap
};

namespace PathFilter {

// Links every active scoped rule to the longest earlier active prefix rule whose text begins its
// scope; a scoped rule that finds none is made inactive.
void linkWithinList(std::list<PathFilterRule>& rules);

// Links every configured linked rule to the last write rule it belongs to; one that belongs to
// none is made inactive.
void linkToWriteRules(std::list<PathFilterRule>& linked, const std::list<PathFilterRule>& write);

// The list as the next load starts from it: inactive rules dropped, every kept rule active only
// when it is built-in.
std::list<PathFilterRule> copyForReload(const std::list<PathFilterRule>& rules);

// Evaluates a write or read list (see matchWrite).
bool evaluate(const std::list<PathFilterRule>& rules, std::string_view path,
              PathFilterRule& matched);

}  // namespace PathFilter
