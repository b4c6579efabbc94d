#pragma once

// Reports ptrace calls by which one process controls or alters another: asking to be traced,
// attaching, seizing, writing into its text and setting its registers. A debugger's own requests
// to be traced or to set registers are left out, the debugger known by its executable's path.
//
// Threads: handleEvent on the publisher's event-loop thread; getEventKinds with the cache only
// while no event is handled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/publisher/event_observer.h"

class ProcessInfoCache;
class TelemetrySink;

namespace falco {

class SinspEventPtraceObserver : public EventObserver {
public:
    static constexpr uint32_t kKindPtrace = 1;

    // The agent passes the misc sink and the process-information cache, which names the traced
    // process.
    static std::shared_ptr<SinspEventPtraceObserver> create(TelemetrySink* sink,
                                                            const ProcessInfoCache& processes);

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds();

    // The request as a telem.PTraceEvent.RequestType value; 0 for a request that is not reported.
    static int16_t actionOf(int16_t request);
    // The executable is a debugger whose requests to be traced and to set registers are its job.
    static bool isDebugger(const std::string& exePath);

private:
    SinspEventPtraceObserver(TelemetrySink* sink, const ProcessInfoCache& processes);

    void onPtrace(sinsp_evt* event);

    EventKindCache kinds_;
    TelemetrySink* sink_;  // not owned
    const ProcessInfoCache& processes_;
};

}  // namespace falco
