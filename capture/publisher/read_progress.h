#pragma once

#include <cstdint>

namespace falco {

// Told by the event loop how far it has read the capture's buffers, on the clock that stamps the
// events (ns since the epoch).
//
// Threads: called on the event-loop thread.
class ReadProgress {
public:
    virtual ~ReadProgress() = default;

    // How long after its stamp the kernel has counted an event it dropped, at most.
    static constexpr uint64_t kStampToCountNs = 1'000'000;

    // The time now on the events' clock.
    virtual uint64_t now() const = 0;
    // Every event stamped before `time` has been read, but for those the kernel had stamped and
    // not yet committed to its buffers: `time` is an event's stamp, or a time taken before a read
    // that found the buffers empty.
    virtual void readThrough(uint64_t time) = 0;
    // The kernel's drop counter was read after every event stamped before `time` had been read:
    // each event it dropped of those was counted by then.
    virtual void dropsCountedThrough(uint64_t time) = 0;
    // The kernel dropped events stamped somewhere from `from` to `to`: what was read tells
    // nothing of that span. Told before dropsCountedThrough tells of the read that counted them.
    virtual void eventsLost(uint64_t from, uint64_t to) = 0;
};

}  // namespace falco
