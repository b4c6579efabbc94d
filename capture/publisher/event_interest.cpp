/*
 * Rebuilds the publisher's per-type observer lists from each observer's kind table at the current
 * capture tier. It then finds the event types that gained their first observer or lost their last
 * one, and switches the matching system calls in the inspector. applyConfig holds the dispatch
 * lock exclusively across the rebuild and the switching, so dispatch, which takes it shared, never
 * sees half-built lists. refreshTier rereads the configured tier and runs applyConfig.
 */
#include "capture/publisher/event_interest.h"

#include <algorithm>
#include <exception>

#include "capture/publisher/capture_driver_open.h"
#include "capture/publisher/sinsp_private_data.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Capture, 0x32fa8};

// One flag per type, true when its list is not empty; an empty table gives an empty vector.
std::vector<bool> typesWithObservers(const std::vector<std::vector<EventObserver*>>& byType) {
    std::vector<bool> wanted(byType.size());
    for (std::size_t type = 0; type < byType.size(); ++type) {
        wanted[type] = !byType[type].empty();
    }
    return wanted;
}

}  // namespace

InterestChange compareInterest(const std::vector<bool>& before, const std::vector<bool>& after) {
    InterestChange change;
    // Types past the shorter table are not compared: with before empty and after of 430 entries,
    // no change is reported.
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t type = 0; type < common; ++type) {
        if (!before[type] && after[type]) {
            change.added.insert(static_cast<int>(type));
        } else if (before[type] && !after[type]) {
            change.removed.insert(static_cast<int>(type));
        }
    }
    return change;
}

SyscallSwitches syscallSwitchesFor(const InterestChange& change, const std::set<int>& wantedNow) {
    SyscallSwitches switches;
    syscallsForEvents(change.added, false, false, switches.on);
    syscallsForEvents(change.removed, true, false, switches.off);
    // Example: removed calls {5, 6} and still-wanted types needing {6}, so only 5 goes off.
    if (!switches.off.empty()) {
        std::set<uint32_t> stillNeeded;
        syscallsForEvents(wantedNow, false, false, stillNeeded);
        for (const uint32_t code : stillNeeded) {
            switches.off.erase(code);
        }
    }
    return switches;
}

void SinspEventPublisher::SinspPrivateData::rebuildDispatch(uint8_t tier) {
    // Lists are emptied before the resize so that no stale observer survives in an entry that
    // already exists.
    for (auto& list : observersByType) {
        list.clear();
    }
    observersByType.resize(kEventTypeCount);
    for (const auto& observer : observers) {
        std::vector<uint32_t> kinds;
        try {
            // With the cache, the observer keeps this table for handleEvent; the exclusive lock
            // keeps handleEvent from running meanwhile.
            kinds = observer->getEventKinds(tier, true);
        } catch (const std::exception& e) {
            // An observer whose table cannot be had is left out of every list until a later
            // rebuild succeeds.
            OMBREL_LOG('E', kLog, "{:02d} {:x}:250 event kinds not available: {}", e.what());
            continue;
        }
        // A longer table is cut to the known types; a shorter one only fills the types it covers.
        if (kinds.size() > observersByType.size()) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:256 {} {}", kinds.size(),
                       observersByType.size());  // kinds asked, kinds known
            kinds.resize(observersByType.size());
        }
        for (std::size_t type = 0; type < kinds.size(); ++type) {
            if (kinds[type] != 0) {
                observersByType[type].push_back(observer.get());
            }
        }
    }
}

void SinspEventPublisher::SinspPrivateData::applyConfig(uint8_t tier) {
    std::unique_lock<std::shared_mutex> guard(dispatchLock);
    const std::vector<bool> before = typesWithObservers(observersByType);
    rebuildDispatch(tier);
    const std::vector<bool> after = typesWithObservers(observersByType);

    const InterestChange change = compareInterest(before, after);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:226 + {} events, - {} events", change.added.size(),
               change.removed.size());
    std::set<int> wantedNow;
    for (std::size_t type = 0; type < after.size(); ++type) {
        if (after[type]) {
            wantedNow.insert(static_cast<int>(type));
        }
    }
    const SyscallSwitches switches = syscallSwitchesFor(change, wantedNow);

    // The library switches system calls only on an open capture. Until the open, nothing needs
    // switching: the open asks for the calls of every type wanted at any tier.
    if (!captureOpen) {
        return;
    }
    const auto switchCall = [this](uint32_t code, bool on) {
        try {
            inspector->mark_ppm_sc_of_interest(static_cast<ppm_sc_code>(code), on);
        } catch (const std::exception& e) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:238 system call {} not switched {}: {}", code,
                       on ? "on" : "off", e.what());
        }
    };
    // Off goes before on, so a code found in both sets ends switched on.
    for (const uint32_t code : switches.off) {
        switchCall(code, false);
    }
    for (const uint32_t code : switches.on) {
        switchCall(code, true);
    }
}

void SinspEventPublisher::SinspPrivateData::refreshTier() {
    applyConfig(static_cast<uint8_t>(Agent::getConfigTier()));
}

}  // namespace falco
