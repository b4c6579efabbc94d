#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/telemetry_bundler.h"
#include "shared/non_copyable.h"
#include "shared/result.h"

namespace Agent::Comms {

// The channel to the service: registers, keeps one WebSocket connection open, sends finished
// bundles and resends them until acknowledged, and carries out the service's commands.
// Threads: start and stop from the main thread; bundleReady from the bundler's thread; the
// handlers are called on the channel's receive thread.
class ServerCommService : NonCopyable, public TelemetryBundler::Listener {
public:
    // Carries out the service's isolation and de-isolation commands.
    class HostIsolationHandler {
    public:
        virtual void isolate(std::string_view reason, std::string_view requestId,
                             const std::vector<std::string>& exclusions) = 0;
        virtual void unisolate(std::string_view reason, std::string_view requestId) = 0;

    protected:
        ~HostIsolationHandler() = default;
    };

    // A file the service asked for, handed to the upload service.
    struct FetchRequest {
        std::string token;
        std::string requestId;
        std::string type;  // "file"
        std::string path;
        std::string serviceUrl;
        std::string reason;
    };

    // Queues fetch requests for upload; a non-zero code when the request was refused.
    class FetchRequestHandler {
    public:
        [[nodiscard]] virtual Result enqueue(const FetchRequest& request) = 0;

    protected:
        ~FetchRequestHandler() = default;
    };

    // The process-wide channel, made on first use.
    static ServerCommService& instance();

    // Both always true; start once, stop once before exit.
    virtual bool start() = 0;
    virtual bool stop() = 0;

    // Set before start; replaces an earlier handler.
    virtual void setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) = 0;
    virtual void setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) = 0;

    virtual ~ServerCommService() = default;
};

}  // namespace Agent::Comms
