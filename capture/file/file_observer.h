#pragma once

// Turns file-changing system calls, and reads that the rules ask for, into file records for the
// file sink: opens for creating, writing or reading, renames, unlinks, permission changes and
// attribute-setting ioctls. Each path passes the file path rules first; opens that the rules reject
// may still be reported for a freshly started script interpreter (the interpreter file watcher).
// The agent's own activity under its installation root is left out.
//
// Threads: handleEvent on the publisher's event-loop thread; getEventKinds with the cache only
// while no event is handled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "records/file_event_data.h"

class TelemetrySink;

namespace falco {

class FileConfigObserver;

namespace special {
class ProcessFileWatcher;
}  // namespace special

// The path is at least as long as the installation root and begins with it, byte for byte.
[[nodiscard]] bool isUnderInstallRoot(const std::string& path, const std::string& installRoot);

class SinspEventFileObserver : public EventObserver {
public:
    // The observer's own kind numbers.
    static constexpr uint32_t kKindOpen = 1;
    static constexpr uint32_t kKindRename = 2;
    static constexpr uint32_t kKindUnlink = 3;
    static constexpr uint32_t kKindChmod = 4;
    static constexpr uint32_t kKindIoctl = 6;

    // The agent passes the file sink, the process-wide path rules and interpreter file watcher,
    // and its installation root.
    static std::shared_ptr<SinspEventFileObserver> create(TelemetrySink* sink,
                                                          std::shared_ptr<FileConfigObserver> rules,
                                                          special::ProcessFileWatcher& watcher,
                                                          std::string installRoot);

    // The same table for every tier.
    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds();

private:
    SinspEventFileObserver(TelemetrySink* sink, std::shared_ptr<FileConfigObserver> rules,
                           special::ProcessFileWatcher& watcher, std::string installRoot);

    void handleOpen(sinsp_evt* event);
    void handleRename(sinsp_evt* event);
    void handleUnlink(sinsp_evt* event);
    void handleChmod(sinsp_evt* event);
    void handleIoctl(sinsp_evt* event);

    // A record with the event's time, descriptor identity and process fields, for `path` (the
    // descriptor's name when `path` is empty).
    std::shared_ptr<abschema::FileEventData> makeFileEvent(sinsp_evt* event,
                                                           const std::string& path) const;
    // The agent's own activity under its installation root.
    bool isOwnRootEvent(sinsp_evt* event, const std::string& path) const;
    void post(std::shared_ptr<abschema::FileEventData> record);

    EventKindCache kinds_;
    TelemetrySink* sink_;  // not owned
    const std::shared_ptr<FileConfigObserver> rules_;
    special::ProcessFileWatcher& watcher_;
    const std::string installRoot_;
};

}  // namespace falco
