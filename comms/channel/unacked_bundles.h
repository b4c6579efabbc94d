#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/mutex.h"
#include "shared/non_copyable.h"

namespace Agent::Comms {

// A bundle sent and not yet acknowledged.
struct UnackedBundle {
    std::string path;
    uint32_t itemCount = 0;
    int64_t sentNs = 0;  // monotonic time of the last send
    int32_t retriesLeft = 0;
};

// The bundles sent and not yet acknowledged, by sequence number, with what is left of their
// resends. The resend pass asks which entries are due, resends them without holding the lock and
// then reports how each resend went.
// Threads: any; mutex_ is held only to look at or change the map, never across a send.
class UnackedBundles : NonCopyable {
public:
    static constexpr int32_t kResends = 3;

    // What a resend pass does with one entry.
    enum class Due {
        kNothing,  // acknowledged meanwhile, or sent too recently
        kResend,   // send it again under its number
        kGiveUp,   // out of resends: the entry is gone, the file is to be deleted
    };

    // How a resend went.
    enum class Resent {
        kSent,
        kFileGone,  // the file is no longer there: the entry is dropped
        kFailed,    // tried again one resend interval later, with the same resends left
    };

    // Tracks a bundle sent at `sentNs`; false, with nothing changed, when the number is tracked
    // already.
    [[nodiscard]] bool record(uint64_t seqnum, const std::string& path, uint32_t itemCount,
                              int64_t sentNs);

    // Stops tracking a number whose send failed.
    void forget(uint64_t seqnum);

    // The entry of an acknowledged number, no longer tracked; nullopt when the number was not
    // tracked.
    [[nodiscard]] std::optional<UnackedBundle> take(uint64_t seqnum);

    // The path of a tracked number, which stays tracked; nullopt when it is not tracked.
    [[nodiscard]] std::optional<std::string> pathOf(uint64_t seqnum) const;

    // The tracked numbers, ascending.
    [[nodiscard]] std::vector<uint64_t> sequenceNumbers() const;

    // Whether the entry is due in a pass that began at `passNs`: only once it is at least `ageNs`
    // old. `out` receives the entry for kResend and kGiveUp.
    [[nodiscard]] Due examine(uint64_t seqnum, int64_t passNs, int64_t ageNs, UnackedBundle& out);

    // Records how the resend of a due entry went; false when it was acknowledged meanwhile.
    bool noteResend(uint64_t seqnum, Resent outcome, int64_t passNs);

    [[nodiscard]] size_t size() const;

private:
    mutable Mutex mutex_;
    std::unordered_map<uint64_t, UnackedBundle> bundles_ GUARDED_BY(mutex_);
};

}  // namespace Agent::Comms
