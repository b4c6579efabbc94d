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

    // The time now on the events' clock.
    virtual uint64_t now() const = 0;
    // Every event stamped before `time` has been read, but for those the kernel had stamped and
    // not yet committed to its buffers: `time` is an event's stamp, or a time taken before a read
    // that found the buffers empty.
    virtual void readThrough(uint64_t time) = 0;
};

}  // namespace falco
