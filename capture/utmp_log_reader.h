#pragma once

#include <memory>
#include <string>

#include "core/module/module_base.h"

class ProcessInfoCache;
class TelemetrySink;

namespace Agent {

// Where the login reader looks, and how often.
struct UtmpLogReaderOptions {
    std::string wtmpPath = "/var/log/wtmp";
    std::string btmpPath = "/var/log/btmp";
    int passIntervalMs = 3000;
    int idleIntervalMs = 3'600'000;  // while neither file exists
};

// The "utmplogreader" module: every 3 s reports the login records appended to wtmp (logins) and
// btmp (failed logins) as authentication records. What the files hold when the module starts
// counts as reported.
//
// Threads: the module thread runs init and shutdown; one worker, started by init and joined by
// shutdown, does every read and post.
class UtmpLogReader : public ModuleBase {
public:
    // Posts the records to `sink` and looks their processes up in `processes`.
    UtmpLogReader(TelemetrySink& sink, const ProcessInfoCache& processes,
                  UtmpLogReaderOptions options = UtmpLogReaderOptions());
    ~UtmpLogReader() override;

    std::string getName() override;
    bool init() override;
    bool shutdown() override;

    // Worker steps, also callable while no worker runs (never concurrently with it):
    // skipExisting makes what both files hold now count as reported; readPass reports what was
    // appended since, wtmp first, and answers true when at least one of the files was read or
    // exists but cannot be opened (which yields no records and no log line).
    void skipExisting();
    [[nodiscard]] bool readPass();

private:
    void readLoop();

    struct State;
    std::unique_ptr<State> state_;
};

// The one login record reader, constructed before main runs; it posts to the telemetry bundler
// and uses the process-wide process information cache.
extern UtmpLogReader gUtmpLogReader;

}  // namespace Agent
