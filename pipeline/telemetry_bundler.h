#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/telemetry_sink.h"
#include "shared/non_copyable.h"

// Running totals of the bundles that the bundler closed.
struct BundleStatistics {
    uint64_t files = 0;  // bundle files closed, empty ones included
    uint64_t items = 0;
    uint64_t itemBytes = 0;  // framed items before compression
    uint64_t fileBytes = 0;  // bytes written to the files: placeholder, frame and prefix
    // Bundles deleted instead of announced because a compressor or file failure left them
    // incomplete, and the items they held or that could not be written at all.
    uint64_t discardedBundles = 0;
    uint64_t discardedItems = 0;
};

// When an open bundle is closed: after the item that reaches either limit, or the first item that
// arrives once the bundle is old enough (while few finished bundles wait to be sent).
struct TelemetryLimits {
    uint64_t maxItems = 5000;
    uint64_t maxFileBytes = 0x100000;
    uint32_t maxAgeSeconds = 30;
};

// Writes posted records into compressed bundle files and announces every finished bundle.
class TelemetryBundler : public TelemetrySink, NonCopyable {
public:
    class Listener {
    public:
        // Called with each finished bundle; returns how many finished bundles wait to be sent.
        virtual uint64_t bundleReady(const std::string& path, uint64_t itemCount) = 0;

    protected:
        ~Listener() = default;
    };

    // The process-wide bundler, made on first use; its first bundle file is created then.
    static TelemetryBundler& instance();
    // An independent bundler on the telemetry cache directory.
    static std::shared_ptr<TelemetryBundler> create();

    virtual void start() = 0;
    // Writes what is still pending, closes (and announces) the open bundle and joins the worker.
    virtual void stop() = 0;
    // The bundler does not own the listener.
    virtual void setListener(Listener* listener) = 0;

    virtual BundleStatistics getStatistics() const = 0;
    virtual TelemetryLimits getDefaultLimits() const = 0;
    virtual uint64_t getWriteErrorCount() const = 0;

    // Worker steps, also callable while no worker runs (never concurrently with it):
    // rotate closes the open bundle and opens a new one; drainPending writes everything pending
    // and returns how many items it took (0: nothing was pending).
    virtual void rotate() = 0;
    virtual size_t drainPending() = 0;
    // Closes the open bundle's file where it stands, with every item written so far, without
    // naming or announcing it; a later start recovers it like any unfinished bundle, and the next
    // item opens a new bundle. A failed close counts as a write error.
    virtual void closeStream() = 0;

    // The name a bundle gets when it is closed with `itemCount` items: the open name without its
    // ".dat_" ending, then "_", the count and ".dat".
    static std::string makeFinalPath(const std::string& openPath, uint64_t itemCount);

    virtual ~TelemetryBundler() = default;
};
