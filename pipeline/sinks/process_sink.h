#pragma once

#include "core/module/module_base.h"
#include "pipeline/telemetry_sink.h"

// The "Process" sink: a module that queues its records and passes them on to the bundler from its
// own worker.
class ProcessSink : public ModuleBase, public TelemetrySink {
public:
    // The process-wide sink, made on first use.
    static ProcessSink& instance();
};
