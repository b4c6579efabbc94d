/*
 * Follows the system authentication log and posts the sudo records parsed from it. init picks a
 * log, makes its present content count as reported and starts a worker running readLoop; shutdown
 * sets the stop flag and joins that worker. The worker wakes after each interval, looks for a log
 * again while none is followed, reads the lines appended since the last pass through FollowedFile
 * and posts each record the parser returns to the sink. log_ and found_ are set by init before the
 * worker starts and by the worker alone afterwards.
 */
#include "capture/logins/auth_log_reader_impl.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "capture/process/process_info_cache.h"
#include "core/exec/program_lookup.h"
#include "core/logging/log.h"
#include "pipeline/telemetry_bundler.h"
#include "pipeline/telemetry_sink.h"
#include "shared/file_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Activity, 0x1e2b9};

}  // namespace

AuthLogReader& AuthLogReader::instance() {
    // A function-local static, built on the first call from the shared bundler, process cache and
    // system clock.
    static AuthLogReaderImpl reader(TelemetryBundler::instance(), ProcessInfoCache::instance(),
                                    Clock::system());
    return reader;
}

AuthLogReaderImpl::AuthLogReaderImpl(TelemetrySink& sink, const ProcessInfoCache& processes,
                                     const Clock& clock, AuthLogReaderOptions options)
    : sink_(sink),
      options_(std::move(options)),
      parser_(processes, clock, ProgramLookup::instance()) {}

AuthLogReaderImpl::~AuthLogReaderImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    // Only when init ran without the module thread, or that thread did not stop in time.
    if (worker_.joinable()) {
        stopRequest_.set(true);
        worker_.join();
    }
}

std::string AuthLogReaderImpl::getName() { return "AuthLogReader"; }

bool AuthLogReaderImpl::init() {
    if (running_) {
        return false;
    }
    // Cleared so that a worker started again after a shutdown does not stop at once.
    stopRequest_.set(false);
    // Before init returns, so that everything appended once the module has started is new.
    found_ = chooseLogPath().ok();
    if (found_) {
        // Without a log now, the file found later is read from its start.
        skipExisting();
    }
    try {
        worker_ = std::thread(&AuthLogReaderImpl::readLoop, this);
    } catch (const std::system_error&) {
        // The thread could not start: running_ stays false.
        return false;
    }
    running_ = true;
    return true;
}

bool AuthLogReaderImpl::shutdown() {
    if (!running_) {
        return false;
    }
    running_ = false;
    stopRequest_.set(true);
    if (worker_.joinable()) {
        worker_.join();
    }
    return true;
}

Result AuthLogReaderImpl::chooseLogPath() {
    // The secure log is preferred; the other is taken only while it is absent.
    for (const std::string* path : {&options_.securePath, &options_.authLogPath}) {
        if (FSUtils::pathOrLinkExists(*path)) {
            // Finding the same path again keeps its reader and read position; another path gets a
            // new line reader.
            if (!log_ || log_->path() != *path) {
                log_ = std::make_unique<FollowedFile>(*path, 0);
            }
            return {};
        }
    }
    return Result(-1, "");
}

void AuthLogReaderImpl::skipExisting() {
    if (log_) {
        log_->skipExisting();
    }
}

bool AuthLogReaderImpl::readLogFile() {
    if (!log_) {
        return false;
    }
    const Result read = log_->readNew([this](std::string_view line) {
        if (auto record = parser_.parseLine(line)) {
            sink_.postTelemetry(std::move(record));
        }
    });
    if (read.ok()) {
        return true;
    }
    if (log_->failedStep() == FollowedFile::Step::kExamine) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:300 {}: {}", log_->path(), read.message);
    } else {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:313 {}", read.message);
    }
    return false;
}

void AuthLogReaderImpl::readLoop() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:497 authlog module start");
    int waitMs = options_.passIntervalMs;
    // With the defaults, a pass every 3000 ms, or every 10000 ms while neither log exists.
    while (!stopRequest_.waitFor(true, waitMs)) {
        if (!found_) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:514 file not found");
            if (!chooseLogPath().ok()) {
                waitMs = options_.missingIntervalMs;
                continue;
            }
        }
        // A failed read leaves found_ true when either path still exists, so the next pass reads
        // again, possibly from the other log.
        found_ = readLogFile() || chooseLogPath().ok();
        waitMs = options_.passIntervalMs;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:535 module exit");
}

}  // namespace Agent
