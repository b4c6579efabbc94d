#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "response/isolation/exclusion_rules.h"
#include "response/isolation/firewall_commands.h"
#include "response/isolation/isolation.h"
#include "response/isolation/saved_filter_tables.h"

class AgentPaths;

namespace Agent {

class IsolationObserverManager;
class StatusFiles;

// Isolation through iptables and ip6tables. Isolating saves both filter tables (kept in a
// root-only file until the isolation is lifted), inserts the allow rules, sets DROP policies on
// both families and lets the exclusion ranges through; a step that fails puts the saved tables
// back. Lifting restores the saved tables. Every change is recorded in the isolation status file
// and told to the observers.
// Threads: requests from one thread at a time; exclusionValues from any thread. The mutex guards
// only the exclusion lists and is never held while the observers are told.
class _IsolationImpl final : public Isolation {
public:
    _IsolationImpl(const AgentPaths& paths, const StatusFiles& statusFiles,
                   IsolationObserverManager& observers, FirewallPrograms programs = {});
    // Lifts an isolation still in force, with the reason "shutdown".
    ~_IsolationImpl() override;

    IsolationState state() const override { return state_.load(); }
    [[nodiscard]] Result requestState(IsolationState mode, std::string_view reason) override;
    [[nodiscard]] Result setExclusionRules(const std::vector<std::string>& values) override;
    std::vector<std::string> exclusionValues() const override;
    void setRegistrationHost(std::string_view host) override { registrationHost_ = host; }
    void setSinkHost(std::string_view host) override { sinkHost_ = host; }

    // Where the saved tables are kept: <root>/var/isolation/saved_filter_tables.
    static std::string savedTablesPath(const AgentPaths& paths);

private:
    Result isolate(std::string_view reason);
    Result unisolate(std::string_view reason);
    Result checkPrerequisites() const;
    Result saveTables();
    // `changed` tells whether any firewall command ran before a failure.
    Result applyLockdown(bool& changed);
    Result restoreAllRules();
    // Restores the saved tables and forgets them; logs and keeps them when that fails.
    Result rollBack();
    Result writeIsolationStatus(IsolationState state, std::string_view reason) const;
    // Runs each command; a failure is logged and the next one runs.
    void runRules(const CommandList& commands) const;
    // Inserts or deletes the rules of `values` in one batch of the family's restore program; a
    // failed batch is retried rule by rule.
    void applyExclusions(const std::vector<std::string>& values, bool ipv6, bool remove) const;
    void applyExclusionDifference(const std::vector<std::string>& from,
                                  const std::vector<std::string>& minus, bool ipv6,
                                  bool remove) const;

    const AgentPaths& paths_;
    const StatusFiles& statusFiles_;
    IsolationObserverManager& observers_;
    const FirewallPrograms programs_;
    const SavedFilterTablesFile savedFile_;

    std::atomic<IsolationState> state_{IsolationState::Unknown};
    SavedFilterTables saved_;
    // The tables may hold changes of an isolation whose saved tables were not restored yet: an
    // isolation in force, a failed roll-back, or a file left by an earlier process.
    bool restorePending_ = false;
    std::string registrationHost_;
    std::string sinkHost_;

    mutable std::mutex mutex_;  // guards the two exclusion lists
    std::vector<std::string> ipv4Exclusions_;
    std::vector<std::string> ipv6Exclusions_;
};

}  // namespace Agent
