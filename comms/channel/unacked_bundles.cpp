/*
 * Keeps the sent but unacknowledged bundles in a map keyed by sequence number, under one mutex
 * that each method holds only for its own lookup or change. A resend pass gets the numbers from
 * sequenceNumbers, asks examine whether each one is due, resends outside the lock and reports the
 * outcome with noteResend. An acknowledgement removes its entry with take. Because the lock is
 * free between examine and noteResend, an acknowledgement can remove the entry in between, and
 * noteResend then returns false.
 */
#include "comms/channel/unacked_bundles.h"

#include <algorithm>

namespace Agent::Comms {

bool UnackedBundles::record(uint64_t seqnum, const std::string& path, uint32_t itemCount,
                            int64_t sentNs) {
    MutexLock lock(mutex_);
    // New entries start with kResends retries. emplace leaves an existing entry alone, so a number
    // already tracked returns false and nothing changes.
    return bundles_.emplace(seqnum, UnackedBundle{path, itemCount, sentNs, kResends}).second;
}

void UnackedBundles::forget(uint64_t seqnum) {
    MutexLock lock(mutex_);
    bundles_.erase(seqnum);
}

std::optional<UnackedBundle> UnackedBundles::take(uint64_t seqnum) {
    MutexLock lock(mutex_);
    const auto found = bundles_.find(seqnum);
    if (found == bundles_.end()) {
        return std::nullopt;
    }
    UnackedBundle bundle = std::move(found->second);
    bundles_.erase(found);
    return bundle;
}

std::optional<std::string> UnackedBundles::pathOf(uint64_t seqnum) const {
    MutexLock lock(mutex_);
    const auto found = bundles_.find(seqnum);
    if (found == bundles_.end()) {
        return std::nullopt;
    }
    return found->second.path;
}

std::vector<uint64_t> UnackedBundles::sequenceNumbers() const {
    std::vector<uint64_t> seqnums;
    {
        MutexLock lock(mutex_);
        seqnums.reserve(bundles_.size());
        for (const auto& entry : bundles_) {
            seqnums.push_back(entry.first);
        }
    }
    // The numbers are sorted after the lock is released, because the unordered map gives no order
    // and callers expect ascending numbers.
    std::sort(seqnums.begin(), seqnums.end());
    return seqnums;
}

UnackedBundles::Due UnackedBundles::examine(uint64_t seqnum, int64_t passNs, int64_t ageNs,
                                            UnackedBundle& out) {
    MutexLock lock(mutex_);
    const auto found = bundles_.find(seqnum);
    // An entry is due once it is at least ageNs old. For example, with sentNs 100, passNs 150 and
    // ageNs 60, the age is 50, which is less than 60, so the result is kNothing.
    if (found == bundles_.end() || passNs - found->second.sentNs < ageNs) {
        return Due::kNothing;
    }
    out = found->second;
    // Giving up is decided only when the entry is due. With kResends at 3, after three successful
    // resends the next due pass erases the entry and hands it back in out.
    if (found->second.retriesLeft <= 0) {
        bundles_.erase(found);
        return Due::kGiveUp;
    }
    return Due::kResend;
}

bool UnackedBundles::noteResend(uint64_t seqnum, Resent outcome, int64_t passNs) {
    MutexLock lock(mutex_);
    const auto found = bundles_.find(seqnum);
    if (found == bundles_.end()) {
        return false;
    }
    switch (outcome) {
        case Resent::kSent:
            --found->second.retriesLeft;
            found->second.sentNs = passNs;
            break;
        case Resent::kFileGone: bundles_.erase(found); break;
        // A failed resend keeps its retries but restarts its age at this pass, so it comes due
        // again only ageNs later.
        case Resent::kFailed: found->second.sentNs = passNs; break;
    }
    return true;
}

size_t UnackedBundles::size() const {
    MutexLock lock(mutex_);
    return bundles_.size();
}

}  // namespace Agent::Comms
