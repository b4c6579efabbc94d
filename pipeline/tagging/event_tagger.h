#pragma once

#include <memory>

#include "records/telem_data.h"

// Marks event records with ATT&CK technique tags before they are encoded. Only ever appends to a
// record's techniques; process, file and mount records are looked at, every other kind is left
// alone. Called by the sinks on their worker threads, possibly at the same time.
class EventTagger {
public:
    // The process-wide tagger, made on first use. It follows `tagging.enabled` (default true),
    // read at creation and after every configuration load.
    static EventTagger& instance();

    virtual void tag(std::shared_ptr<abschema::TelemData>& record) = 0;
    virtual void setEnabled(bool enabled) = 0;

    virtual ~EventTagger() = default;
};
