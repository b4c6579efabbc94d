#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/bundler/bundle_file.h"
#include "pipeline/bundler/bundle_salvage.h"
#include "pipeline/compress/compressor.h"
#include "pipeline/telemetry_bundler.h"
#include "shared/clock.h"

// When the bundle directory was last opened as the agent's own, in whole seconds of the real-time
// clock; 0 before the first time, when the files an older run left open to others are restricted.
// The agent's bundlers share one, so that this happens once per process.
struct PermissionCheckTime {
    std::atomic<int64_t> seconds{0};
};

// The bundler: producers append to a pending list; one worker thread encodes, frames and
// compresses the items into the open bundle file, closes bundles by the limits, and announces
// each finished bundle to the listener.
//
// Producers append to one of several pending lists, chosen per thread, so that threads posting at
// the same time seldom meet on one lock; the worker takes each list whole. Records of one thread
// are written in the order it posted them; records of different threads that are drained in one
// pass are written list by list.
//
// Lock order: the pending lists' mutexes are leaves (held only to append or swap a list). The
// listener is called with listenerMutex_ held and never with a pending mutex, so a producer never
// waits for the
// listener (the server channel, which may block on its own queue).
//
// Threads: one worker, started by start() and joined by stop(); posts and the statistics getters
// from any thread; rotate, drainPending and closeStream only while no worker runs.
class TelemetryBundlerImpl final : public TelemetryBundler, public Compressor::Listener {
public:
    using CompressorFactory = std::function<std::shared_ptr<Compressor>(Compressor::Listener*)>;

    // An LZ4 compressor with 256 KB blocks.
    static std::shared_ptr<Compressor> makeLz4Compressor(Compressor::Listener* listener);

    struct Options {
        std::string directory;  // where the bundle files are written
        // The folder trusted as it is (the installation root), from which `directory` is opened
        // part by part without following links; empty: the directory's parent.
        std::string anchor;
        TelemetryLimits limits;
        // A null result runs without compressor: nothing can be written then.
        CompressorFactory makeCompressor = makeLz4Compressor;
        std::chrono::milliseconds busyPause{10};
        std::chrono::milliseconds idlePause{250};
        // How long items may sit in the compressor before they are flushed into the file, where
        // a later start finds them should this process die before the bundle is closed.
        std::chrono::milliseconds flushInterval{1000};
        // The worker first recovers the bundle files that an earlier run left unfinished.
        bool recoverUnfinished = true;
    };

    // The first bundle file is opened here. Bundle names and ages are read from the clock's
    // coarse real time. Clock and check time must outlive the bundler.
    TelemetryBundlerImpl(Options options, const Agent::Clock& clock,
                         PermissionCheckTime& lastPermissionCheck);
    ~TelemetryBundlerImpl() override;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;
    void postSerialized(const std::string& bytes, int type) override;

    void start() override;
    void stop() override;
    void setListener(TelemetryBundler::Listener* listener) override;

    BundleStatistics getStatistics() const override;
    TelemetryLimits getDefaultLimits() const override;
    uint64_t getWriteErrorCount() const override;

    void rotate() override;
    size_t drainPending() override;
    void closeStream() override;
    // Recovers the unfinished bundle files of an earlier run into bundles, announced like any
    // other, and logs what it found. Worker step: only while no worker runs.
    BundleSalvage::Report recoverUnfinished();
    // Flushes what the compressor holds back into the open file when the flush interval has
    // passed since the last flush. Worker step: only while no worker runs.
    void flushIfDue();

    void onCompressedData(const char* data, std::size_t length) override;

    // The open bundle's path; empty while none is open. Worker state: only while no worker runs.
    std::string openBundlePath() const { return file_.isOpen() ? file_.path() : std::string(); }

private:
    struct PendingItem {
        std::shared_ptr<abschema::TelemData> record;  // null for a serialized item
        std::string bytes;
        int32_t type = 0;
    };

    void run();
    void processItem(const PendingItem& item);
    // Opens a new bundle file; on failure (logged) none is open.
    void openBundleFile();
    void closeBundle(uint16_t bundleType);
    void closeAndReopen(uint16_t bundleType);
    void writeUncompressed(const void* data, std::size_t length);
    // Hands the staged items to the compressor: whole blocks, or with `all` everything. Items are
    // staged only while a compressor exists.
    void writeStaged(bool all);
    // Writes what is staged and flushes the compressor into the open file.
    void flushStagedToFile();
    // Logs a failed write or close of the bundle file and counts it.
    void countIoError(const std::string& message);
    // A failed compressor call (result not 0) is logged and breaks the open bundle.
    void noteCompressorResult(int result);
    void discardItems(uint64_t count);
    int64_t nowNs() const;

    Options options_;
    const Agent::Clock& clock_;
    PermissionCheckTime& lastPermissionCheck_;

    std::mutex controlMutex_;  // guards worker_ against concurrent start and stop
    std::thread worker_;
    std::atomic<bool> running_{false};

    std::mutex wakeMutex_;  // guards nothing but the worker's pause, which stop cuts short
    std::condition_variable wake_;

    static constexpr std::size_t kPendingLists = 16;
    struct alignas(64) PendingList {
        std::mutex mutex;  // guards items
        std::vector<PendingItem> items;
    };
    // The list of the calling thread.
    PendingList& pendingListOfThisThread();
    void append(PendingItem item);

    std::array<PendingList, kPendingLists> pending_;

    mutable std::mutex listenerMutex_;  // guards listener_; held while the listener is called
    TelemetryBundler::Listener* listener_ = nullptr;

    mutable std::mutex
        statsMutex_;  // guards statsTotal_ and writeErrors_ for readers off the worker
    BundleStatistics statsTotal_;
    uint64_t writeErrors_ = 0;

    // Worker state: touched only by the worker (or by the owner while no worker runs).
    std::shared_ptr<Compressor> compressor_;
    BundleFile file_;
    int64_t openTimeNs_ = 0;
    uint64_t itemCount_ = 0;
    uint64_t fileBytes_ = 0;
    uint64_t itemBytes_ = 0;
    bool broken_ = false;      // a write of the open bundle failed: it must not be announced
    bool unflushed_ = false;   // items went into the compressor since its last flush
    int64_t lastFlushNs_ = 0;  // monotonic
    bool openFailed_ = false;
    int64_t lastOpenAttemptSeconds_ = 0;
    uint64_t lastQueueLength_ = 0;
    int64_t lastStatsSeconds_ = 0;
    BundleStatistics statsSnapshot_;
    std::string staged_;      // framed items of the open bundle not yet given to the compressor
    std::string itemBuffer_;  // a status item, framed before the bundle it closes
    std::vector<PendingItem> draining_;
};
