#pragma once

#include "core/module/module_base.h"
#include "pipeline/telemetry_sink.h"

// The "FileMod" sink: a module that queues file records and, every 12 s on its own worker, drops
// repeated opens and creates, tags and hashes the records and passes them on in batches.
class FileModSink : public ModuleBase, public TelemetrySink {
public:
    // The process-wide sink, made on first use; it passes its batches to the bundler.
    static FileModSink& instance();

    // Takes everything queued and posts it, in batch records of at most 32 file records, to `sink`.
    virtual void flushTo(TelemetrySink& sink) = 0;
};
