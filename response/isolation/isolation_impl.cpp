/*
 * Keeps the host's isolation state and makes the changes behind it with the firewall programs.
 * Isolating checks the device token and the six programs, and restores any tables still pending
 * from an earlier isolation. It then saves both filter tables to memory and to a file, and inserts
 * the allow rules, the DROP policies and the exclusion rules. Unisolating feeds the saved tables
 * back to the restore programs and removes the file. restorePending_ marks saved tables not yet
 * restored, including those found on disk at construction. The exclusion lists are read and
 * replaced under mutex_.
 */
#include "response/isolation/isolation_impl.h"

#include <utility>

#include "core/exec/command_runner.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "response/isolation/filter_table_io.h"
#include "response/notify/isolation_observer_manager.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Isolation, 0x10728};

// Reports a failed prerequisite check: the code says which check failed and the message names the
// absent path.
Result missing(int32_t code, const std::string& path) { return Result(code, "missing " + path); }

// Codes -20 and -21 wrap a save or restore failure, keeping the runner's code and message in the
// text, e.g. "[1011] incomplete filter table".
Result saveFailure(const Result& runner) {
    return Result(-20, "Unable to retrieve existing rules from the system: [" +
                           std::to_string(runner.code) + "] " + runner.message);
}

Result restoreFailure(const Result& runner) {
    return Result(-21, "Unable to restore pre-isolation rules: [" + std::to_string(runner.code) +
                           "] " + runner.message);
}

}  // namespace

Isolation& Isolation::instance() {
    // The registry is made first, so that it outlives the isolation object whose destructor
    // still tells it of a lifted isolation.
    static IsolationObserverManager& observers = IsolationObserverManager::instance();
    // Function-local statics are destroyed in reverse order at exit, so the isolation object goes
    // first, while the status files its destructor writes to still exist.
    static const StatusFiles statusFiles(AgentPaths::instance(), Clock::system());
    static _IsolationImpl isolation(AgentPaths::instance(), statusFiles, observers);
    return isolation;
}

std::string _IsolationImpl::savedTablesPath(const AgentPaths& paths) {
    return paths.varDir() + "/isolation/saved_filter_tables";
}

_IsolationImpl::_IsolationImpl(const AgentPaths& paths, const StatusFiles& statusFiles,
                               IsolationObserverManager& observers, FirewallPrograms programs)
    : paths_(paths),
      statusFiles_(statusFiles),
      observers_(observers),
      programs_(std::move(programs)),
      savedFile_(savedTablesPath(paths), paths.installRoot()) {
    // load fills saved_. ENOENT means no file, the usual case with no earlier isolation, and is
    // not logged.
    const Result loaded = savedFile_.load(saved_);
    if (loaded.ok()) {
        // An earlier process ended while the host was isolated: its tables are restored by the
        // next request, whichever state it asks for.
        restorePending_ = true;
        OMBREL_LOG('W', kLog, "{:02d} {:x}:540 filter tables of an earlier isolation kept in {}",
                   savedFile_.path());
    } else if (loaded.code != ENOENT) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:543 err: {} {}", loaded.code, loaded.message);
    }
}

_IsolationImpl::~_IsolationImpl() {
    // Only an isolation this object applied counts. Tables pending from an earlier process, with
    // the state still Unknown, are not restored at exit.
    if (state_.load() == IsolationState::Isolated) {
        // Nobody is left to hear of a failure; unisolate has logged it.
        (void)unisolate("shutdown");
    }
}

Result _IsolationImpl::requestState(IsolationState mode, std::string_view reason) {
    const IsolationState current = state_.load();
    // A request for the current state succeeds without doing anything, except Unisolated while
    // restorePending_ is set. For example, after an isolation failed half-way and could not be
    // rolled back, the state is still Unisolated but restorePending_ is true, so a new Unisolated
    // request retries the restore.
    if (mode == current && !(mode == IsolationState::Unisolated && restorePending_)) {
        return Result();
    }
    switch (mode) {
        case IsolationState::Isolated: return isolate(reason);
        case IsolationState::Unisolated: return unisolate(reason);
        // Unknown as a requested mode is refused, unless the state is still Unknown; the check
        // above answers that case with success.
        default: return Result(kIsolationUnknownMode, "");
    }
}

Result _IsolationImpl::checkPrerequisites() const {
    // The device token is checked first. Codes -6 to -15 then name the first missing program, in
    // this table's order.
    const std::string token = paths_.deviceTokenFile();
    if (!FSUtils::pathExists(token)) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:598 device secret not on disk");
        return Result(-16, "missing " + token + "; register endpoint before isolating.");
    }
    const std::pair<const std::string*, int32_t> programs[] = {
        {&programs_.iptables, -6},         {&programs_.ip6tables, -7},
        {&programs_.iptablesSave, -12},    {&programs_.ip6tablesSave, -13},
        {&programs_.iptablesRestore, -14}, {&programs_.ip6tablesRestore, -15},
    };
    for (const auto& [path, code] : programs) {
        if (!FSUtils::pathExists(*path)) {
            return missing(code, *path);
        }
    }
    return Result();
}

// Both tables are saved before anything is stored, so if either fails, the file and saved_ stay as
// they were.
Result _IsolationImpl::saveTables() {
    SavedFilterTables tables;
    Result saved = saveFilterTable(programs_.iptablesSave, tables.ipv4);
    if (!saved.ok()) {
        return saveFailure(saved);
    }
    saved = saveFilterTable(programs_.ip6tablesSave, tables.ipv6);
    if (!saved.ok()) {
        return saveFailure(saved);
    }
    // Kept on disk before the first change, so that a crash from here on cannot strand the host.
    const Result stored = savedFile_.store(tables);
    if (!stored.ok()) {
        return Result(-22, "Unable to keep the pre-isolation rules: [" +
                               std::to_string(stored.code) + "] " + stored.message);
    }
    // saved_ and restorePending_ change only after the file is written, so memory never holds
    // tables that the file lacks.
    saved_ = std::move(tables);
    restorePending_ = true;
    return Result();
}

Result _IsolationImpl::isolate(std::string_view reason) {
    Result result = checkPrerequisites();
    if (!result.ok()) {
        return result;
    }
    if (restorePending_) {
        // The tables may still hold an earlier isolation's rules and policies: saving them as
        // they stand would make a later release restore that isolation.
        result = rollBack();
        if (!result.ok()) {
            return result;
        }
    }
    result = saveTables();
    if (!result.ok()) {
        return result;
    }
    // Tells whether any firewall command ran, and so whether the saved tables must be restored.
    bool changed = false;
    result = applyLockdown(changed);
    if (!result.ok()) {
        if (changed) {
            // A half-isolated host is neither reachable as before nor isolated: undo it all.
            (void)rollBack();
        } else {
            // No command ran, so the tables are still as saved; the saved copy is dropped instead
            // of restored.
            restorePending_ = false;
            (void)savedFile_.remove();
        }
        return result;
    }
    // The state, status file and observers change only after the whole lockdown succeeded. A
    // failed status write is logged inside writeIsolationStatus and otherwise ignored.
    state_.store(IsolationState::Isolated);
    (void)writeIsolationStatus(IsolationState::Isolated, reason);
    observers_.notifyAll(static_cast<int32_t>(IsolationState::Isolated), reason);
    return Result();
}

Result _IsolationImpl::applyLockdown(bool& changed) {
    changed = false;
    // The host checks come before the first command, so failing them leaves `changed` false.
    if (sinkHost_.empty()) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:728 valid sink host not found");
        return Result(kSinkHostMissing, "");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:731 found sink host '{}'", escapeForLog(sinkHost_));
    if (registrationHost_.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:736 valid registration server not found");
        return Result(kRegistrationHostMissing, "");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:739 found registration host '{}'",
               escapeForLog(registrationHost_));

    for (const auto& rule : buildAllowRules(programs_.iptables, registrationHost_, sinkHost_)) {
        // Set before the first run, since a command that fails may still have changed the table.
        changed = true;
        if (!CommandRunner::runSilent(rule, -1).ok()) {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:749 iptables error; not isolating");
            return Result(-8, "");
        }
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:753 successfully inserted IPv4 ALLOW rules");

    // The policies come after the allow rules, so the agent's own traffic has its ACCEPT rules
    // before DROP takes effect.
    for (const auto& command : buildLockdownCommands(programs_.iptables)) {
        if (!CommandRunner::runSilent(command, -1).ok()) {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:778 could not insert IPv4 lockdown rules");
            return Result(-8, "");
        }
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:782 successfully inserted IPv4 lockdown rules");

    bool ipv6Locked = true;
    // Both IPv6 policies are tried even if the first fails; the failure is reported only after
    // both have run.
    for (const auto& command : buildLockdownCommands(programs_.ip6tables)) {
        if (!CommandRunner::runSilent(command, -1).ok()) {
            OMBREL_LOG('T', kLog,
                       "{:02d} {:x}:791 could not insert IPv6 lockdown rules; continuing");
            ipv6Locked = false;
        }
    }
    if (!ipv6Locked) {
        // A host whose IPv6 traffic still flows is not isolated, whatever IPv4 says.
        return Result(-8, "could not insert IPv6 lockdown rules");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:794 successfully inserted IPv6 lockdown rules");

    // Exclusions are applied last, and their failures are only logged: a range that cannot be
    // opened does not undo the isolation.
    std::lock_guard<std::mutex> lock(mutex_);
    applyExclusions(ipv4Exclusions_, false, false);
    applyExclusions(ipv6Exclusions_, true, false);
    return Result();
}

Result _IsolationImpl::restoreAllRules() {
    // Both families are restored before either result is checked, so a failed IPv4 restore still
    // lets IPv6 be restored. When both fail, the IPv4 failure is the one reported.
    const Result ipv4 = restoreFilterTable(programs_.iptablesRestore, saved_.ipv4);
    const Result ipv6 = restoreFilterTable(programs_.ip6tablesRestore, saved_.ipv6);
    if (!ipv4.ok()) {
        return restoreFailure(ipv4);
    }
    if (!ipv6.ok()) {
        return restoreFailure(ipv6);
    }
    return Result();
}

Result _IsolationImpl::rollBack() {
    // On failure, restorePending_ and the file stay as they are, so the next request tries the
    // restore again.
    const Result restored = restoreAllRules();
    if (!restored.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:712 restoring the saved rules failed: {} {}",
                   restored.code, escapeForLog(restored.message));
        return restored;
    }
    restorePending_ = false;
    // Failing to remove the file is only logged, since the rules are already back in force.
    const Result removed = savedFile_.remove();
    if (!removed.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:717 err: {} {}", removed.code, removed.message);
    }
    return Result();
}

Result _IsolationImpl::unisolate(std::string_view reason) {
    const Result restored = rollBack();
    if (!restored.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:708 unisolation failed: '{}'", escapeForLog(reason));
        return restored;
    }
    state_.store(IsolationState::Unisolated);
    (void)writeIsolationStatus(IsolationState::Unisolated, reason);
    observers_.notifyAll(static_cast<int32_t>(IsolationState::Unisolated), reason);
    return Result();
}

// With an empty reason the file holds only the state line, e.g. "state=unisolated\n".
Result _IsolationImpl::writeIsolationStatus(IsolationState state, std::string_view reason) const {
    std::string content =
        state == IsolationState::Isolated ? "state=isolated\n" : "state=unisolated\n";
    if (!reason.empty()) {
        content.append("reason=").append(statusLineValue(reason)).append("\n");
    }
    const Result written = statusFiles_.write(paths_.isolationStatusFile(), content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:858 err: {} {}", written.code, written.message);
        // Callers ignore this result; the write error is logged just above.
        return Result(-1, "");
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:861 wrote isolationstatus");
    return Result();
}

// Each command runs whether or not an earlier one failed; failures are only logged.
void _IsolationImpl::runRules(const CommandList& commands) const {
    for (const auto& command : commands) {
        const Result result = CommandRunner::runSilent(command, -1);
        if (!result.ok()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:222 {} {}", result.code,
                       escapeForLog(result.message));
        }
    }
}

void _IsolationImpl::applyExclusions(const std::vector<std::string>& values, bool ipv6,
                                     bool remove) const {
    // An empty list runs nothing, not even an empty batch.
    if (values.empty()) {
        return;
    }
    // One restore run per family: a thousand ranges are in force within a second or two, where
    // one firewall program run per rule takes minutes, and a failure leaves the table as it was.
    const Result batch =
        applyRuleBatch(ipv6 ? programs_.ip6tablesRestore : programs_.iptablesRestore,
                       buildExclusionBatch(values, remove));
    if (batch.ok()) {
        return;
    }
    OMBREL_LOG('E', kLog, "{:02d} {:x}:222 {} {}", batch.code, escapeForLog(batch.message));
    // One rule fails the whole batch and the batch changed nothing, so each rule is tried alone:
    // a rule deleted by hand must not keep the other ranges open, and one range the firewall
    // refuses must not close every other range of its family.
    runRules(buildExclusionRules(values, ipv6 ? programs_.ip6tables : programs_.iptables, remove));
}

// Applies the rules for the values of `from` that `minus` lacks, counting duplicates; from {a, a,
// b} minus {a} applies {a, b}.
void _IsolationImpl::applyExclusionDifference(const std::vector<std::string>& from,
                                              const std::vector<std::string>& minus, bool ipv6,
                                              bool remove) const {
    applyExclusions(exclusionDifference(from, minus), ipv6, remove);
}

Result _IsolationImpl::setExclusionRules(const std::vector<std::string>& values) {
    // Held while the lists are split, applied and replaced, so exclusionValues returns either the
    // old lists or the new ones.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::string invalid;
    // Each family keeps the order of `values`. Invalid values are collected in the order given,
    // each followed by a comma, e.g. "x,y,".
    for (size_t index = 0; index < values.size(); ++index) {
        const std::string& value = values[index];
        switch (classifyExclusion(value)) {
            case ExclusionKind::Ipv4: ipv4.push_back(value); break;
            case ExclusionKind::Ipv6: ipv6.push_back(value); break;
            case ExclusionKind::Invalid:
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:551 invalid address: '{}' at index {}",
                                   escapeForLog(value), index);
                invalid.append(value).append(",");
                break;
        }
    }
    if (state_.load() == IsolationState::Isolated) {
        applyExclusionDifference(ipv4Exclusions_, ipv4, false, true);
        applyExclusionDifference(ipv6Exclusions_, ipv6, true, true);
        applyExclusionDifference(ipv4, ipv4Exclusions_, false, false);
        applyExclusionDifference(ipv6, ipv6Exclusions_, true, false);
    }
    // The lists are stored even when the host is not isolated, so the next applyLockdown applies
    // them.
    ipv4Exclusions_ = std::move(ipv4);
    ipv6Exclusions_ = std::move(ipv6);
    return invalid.empty() ? Result() : Result(kInvalidExclusions, invalid);
}

std::vector<std::string> _IsolationImpl::exclusionValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> values = ipv4Exclusions_;
    values.insert(values.end(), ipv6Exclusions_.begin(), ipv6Exclusions_.end());
    return values;
}

}  // namespace Agent
