#pragma once

// The narrow view of one captured event through which the flow cache reads what it needs: the
// socket tuple, the time and the process identity. Keeps the flow cache free of the capture
// library, so that it can be driven by tests and benchmarks with events of their own.

#include <cstdint>
#include <string>

#include "records/flow_key.h"

namespace falco {

class EvtWrap {
public:
    // The key of the event's socket, connecting side first, with `aggregated` 0.
    virtual abschema::FlowKey getSocketTuple() const = 0;
    // Event time, ns since the epoch.
    virtual uint64_t getTimestamp() const = 0;
    virtual int64_t getPid() const = 0;
    virtual uint64_t getProcessKey() const = 0;
    // Creation (clone) time of the event's process, ns.
    virtual uint64_t getProcessCreateTime() const = 0;
    // The full path of the process's executable.
    virtual std::string getExePath() const = 0;

    virtual ~EvtWrap() = default;
};

}  // namespace falco
