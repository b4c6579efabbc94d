#pragma once

#include <memory>
#include <string>

#include "records/telem_data.h"

// Where event records are handed on: the sinks and the bundler. A post queues the record and
// returns at once; the receiver completes it on its own thread, so the caller must not change a
// record after posting it.
class TelemetrySink {
public:
    virtual void postTelemetry(std::shared_ptr<abschema::TelemData> record) = 0;
    // One already serialized telem message with its kind number; the sinks ignore it.
    virtual void postSerialized(const std::string& /*bytes*/, int /*type*/) {}

protected:
    ~TelemetrySink() = default;
};
