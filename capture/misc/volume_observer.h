#pragma once

// Reports mounts and unmounts. The flags of a call are a parameter of its enter event, everything
// else of its exit event, so the flags of each process's last enter event wait in a small table
// (at most 100 processes, the oldest pushed out) until the exit arrives. Every exit event makes a
// record, whether the call succeeded or not.
//
// Threads: handleEvent on the publisher's event-loop thread only, which alone touches the pending
// flags; getEventKinds with the cache only while no event is handled.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "records/telem_data.h"

class TelemetrySink;

namespace falco {

class SinspEventVolumeObserver : public EventObserver {
public:
    static constexpr uint32_t kKindMountExit = 1;
    static constexpr uint32_t kKindUnmountExit = 2;
    static constexpr uint32_t kKindEnter = 3;
    static constexpr std::size_t kMaxPending = 100;

    // The agent passes the misc sink.
    static std::shared_ptr<SinspEventVolumeObserver> create(TelemetrySink* sink);

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds();

    // Processes (by ProcessKey) whose enter event waits for its exit.
    std::size_t pendingCount() const { return pending_.size(); }
    bool isPending(uint64_t processKey) const { return pending_.count(processKey) != 0; }

private:
    struct PendingFlags {
        int32_t flags = 0;
        uint64_t time = 0;  // the enter event's, ns
    };

    explicit SinspEventVolumeObserver(TelemetrySink* sink);

    void onEnter(sinsp_evt* event);
    void onMountExit(sinsp_evt* event);
    void onUnmountExit(sinsp_evt* event);
    void post(std::shared_ptr<abschema::TelemData> record);

    EventKindCache kinds_;
    TelemetrySink* sink_;                       // not owned
    std::map<uint64_t, PendingFlags> pending_;  // by ProcessKey; event-loop thread only
};

}  // namespace falco
