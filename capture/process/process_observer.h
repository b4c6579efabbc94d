#pragma once

// Turns the capture library's process events into process records for the process sink: a CREATE
// record per successful execve (and a copy naming the program when the dynamic loader was run
// directly), an EXIT record per ended process. Clone exits only keep the process-information cache
// current.
//
// The event publisher creates it with the process sink and the process-wide caches.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/publisher/event_observer.h"
#include "records/process_event_data.h"

class ProcessChainMap;
class ProcessInfoCache;
class TelemetrySink;

namespace falco {

namespace special {
class ProcessFileWatcher;
}  // namespace special

class SinspEventProcessObserver : public EventObserver {
public:
    // The observer's own kind numbers.
    static constexpr uint32_t kKindExec = 1;
    static constexpr uint32_t kKindExit = 2;
    static constexpr uint32_t kKindClone = 5;

    // Records go to `sink`; processes are registered in and looked up from `cache`, pipelines
    // joined in `chains`, and script runs handed to `watcher`. All must outlive the observer.
    static std::shared_ptr<SinspEventProcessObserver> create(TelemetrySink& sink,
                                                             ProcessInfoCache& cache,
                                                             ProcessChainMap& chains,
                                                             special::ProcessFileWatcher& watcher);

    // The same table for every tier. With the cache it also re-reads `exit.event.disable`.
    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    static std::vector<uint32_t> buildKinds();

    // Turns the arguments of a direct run of the dynamic loader (argv[0] first) into those of the
    // program it runs, the loader's own options dropped; false when no program can be told (an
    // unknown option, or nothing after the options).
    [[nodiscard]] static bool loaderCopyArgs(std::vector<std::string>& args);

private:
    SinspEventProcessObserver(TelemetrySink& sink, ProcessInfoCache& cache, ProcessChainMap& chains,
                              special::ProcessFileWatcher& watcher);

    void onExec(sinsp_evt* event);
    void onExit(sinsp_evt* event);
    void onClone(sinsp_evt* event);
    void postLoaderCopy(abschema::ProcessEventData record);
    bool isLoader(const std::string& exePath) const;

    EventKindCache kinds_;
    TelemetrySink& sink_;
    ProcessInfoCache& cache_;
    ProcessChainMap& chains_;
    special::ProcessFileWatcher& watcher_;
    // The loader's path with links resolved, once at creation: the capture library reports
    // executables with links resolved (on Debian, /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2).
    std::string resolvedLoaderPath_;
    bool exitEventsDisabled_ = false;
    uint64_t lastExecEventNumber_ = 0;
};

}  // namespace falco
