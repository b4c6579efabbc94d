#include "capture/utmp_log_reader.h"

#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/logins/followed_file.h"
#include "capture/logins/utmp_record.h"
#include "capture/process/process_info_cache.h"
#include "core/logging/log.h"
#include "core/module/waitable_flag.h"
#include "pipeline/telemetry_bundler.h"
#include "pipeline/telemetry_sink.h"
#include "shared/file_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Activity, 0xf7c9};

// The global reader is built before main has found the installation root, which the bundler needs
// when it is made; so the bundler is looked up when the first record arrives.
class BundlerOnFirstPost final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        TelemetryBundler::instance().postTelemetry(std::move(record));
    }
};

TelemetrySink& bundlerOnFirstPost() {
    static BundlerOnFirstPost sink;
    return sink;
}

}  // namespace

struct UtmpLogReader::State {
    State(TelemetrySink& sinkIn, const ProcessInfoCache& processesIn,
          UtmpLogReaderOptions optionsIn)
        : sink(sinkIn),
          processes(processesIn),
          options(std::move(optionsIn)),
          wtmp(options.wtmpPath, UtmpRecord::kSize),
          btmp(options.btmpPath, UtmpRecord::kSize) {}

    // One pass over one file; false when the file could not be looked up or read, or holds a
    // partial record.
    bool readNewRecords(FollowedFile& file, bool success);

    TelemetrySink& sink;
    const ProcessInfoCache& processes;
    const UtmpLogReaderOptions options;
    // Worker only (or the caller of the worker steps while no worker runs).
    FollowedFile wtmp;
    FollowedFile btmp;

    WaitableFlag stopRequest;  // set by shutdown; the worker waits on it between passes
    std::thread worker;        // module thread only
};

bool UtmpLogReader::State::readNewRecords(FollowedFile& file, bool success) {
    Result read;
    try {
        read = file.readNew([&](std::string_view bytes) {
            UtmpRecord record;
            if (!parseUtmpRecord(bytes, record)) {
                return;
            }
            auto event = std::make_shared<abschema::AuthEventData>();
            if (fillAuthEvent(record, success, processes, *event) && isReportableLogin(*event)) {
                sink.postTelemetry(std::move(event));
            }
        });
    } catch (const std::bad_alloc& e) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:248 {}", e.what());
        return false;
    }
    if (!read.ok()) {
        // A file that is there but will not open (its mode, a security module, a FIFO or another
        // file that is not a regular one) yields nothing, and saying so at every pass would only
        // flood the log.
        if (file.failedStep() == FollowedFile::Step::kOpen) {
            return true;
        }
        OMBREL_LOG('E', kLog, "{:02d} {:x}:218 {}: {}", file.path(), read.message);
        return false;
    }
    // A record being written: the whole ones before it were read, its rest comes later.
    if (file.size() % UtmpRecord::kSize != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:230 data error. size:{} recsize:{} {}", file.size(),
                   UtmpRecord::kSize, file.path());
        return false;
    }
    return true;
}

UtmpLogReader::UtmpLogReader(TelemetrySink& sink, const ProcessInfoCache& processes,
                             UtmpLogReaderOptions options)
    : state_(std::make_unique<State>(sink, processes, std::move(options))) {}

UtmpLogReader::~UtmpLogReader() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    // Only when init ran without the module thread, or that thread did not stop in time: the
    // worker is told to stop first, so that the wait ends.
    if (state_->worker.joinable()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:56 waiting on thread");
        state_->stopRequest.set(true);
        state_->worker.join();
    }
}

std::string UtmpLogReader::getName() { return "utmplogreader"; }

bool UtmpLogReader::init() {
    if (state_->worker.joinable()) {
        return false;
    }
    state_->stopRequest.set(false);
    // Before init returns, so that everything appended once the module has started is new.
    skipExisting();
    try {
        state_->worker = std::thread(&UtmpLogReader::readLoop, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool UtmpLogReader::shutdown() {
    state_->stopRequest.set(true);
    if (state_->worker.joinable()) {
        state_->worker.join();
    }
    return true;
}

void UtmpLogReader::skipExisting() {
    state_->wtmp.skipExisting();
    state_->btmp.skipExisting();
}

bool UtmpLogReader::readPass() {
    const bool wtmpRead = state_->readNewRecords(state_->wtmp, true);
    const bool btmpRead = state_->readNewRecords(state_->btmp, false);
    return wtmpRead || btmpRead;
}

void UtmpLogReader::readLoop() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:311 utmp module start");
    const UtmpLogReaderOptions& options = state_->options;
    const auto anyFileExists = [&] {
        return FSUtils::pathOrLinkExists(options.wtmpPath) ||
               FSUtils::pathOrLinkExists(options.btmpPath);
    };
    bool found = anyFileExists();
    int waitMs = options.passIntervalMs;
    while (!state_->stopRequest.waitFor(true, waitMs)) {
        if (!found) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:329 file not found");
            if (!anyFileExists()) {
                waitMs = options.idleIntervalMs;
                continue;
            }
        }
        found = readPass() || anyFileExists();
        waitMs = options.passIntervalMs;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:355 module exit");
}

UtmpLogReader gUtmpLogReader(bundlerOnFirstPost(), ProcessInfoCache::instance());

}  // namespace Agent
