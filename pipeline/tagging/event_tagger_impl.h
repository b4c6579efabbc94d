#pragma once

#include <atomic>
#include <memory>

#include "pipeline/tagging/event_tagger.h"

namespace abschema {
class FileEventData;
class ProcessEventData;
class VolumeEventData;
}  // namespace abschema

// Threads: tag from any thread; setEnabled from the configuration thread.
class EventTaggerImpl : public EventTagger {
public:
    explicit EventTaggerImpl(bool enabled) : enabled_(enabled) {}

    void tag(std::shared_ptr<abschema::TelemData>& record) override;
    void setEnabled(bool enabled) override;

    bool enabled() const { return enabled_.load(); }

private:
    static void tagProcessEvent(abschema::ProcessEventData& record);
    static void tagFileEvent(abschema::FileEventData& record);
    static void tagMountEvent(abschema::VolumeEventData& record);

    // Written by the configuration thread, read by the sinks' workers.
    std::atomic<bool> enabled_;
};
