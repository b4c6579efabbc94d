#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/telemetry_bundler.h"
#include "shared/non_copyable.h"
#include "shared/result.h"

namespace Agent::Comms {

// The channel's periods. The defaults are the service's; scaled() shortens the pauses for test
// runs of the whole agent (network time-outs stay as they are).
struct ChannelTimings {
    std::chrono::milliseconds reconnectPause{30000};
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds readTimeout{1000};
    std::chrono::milliseconds sendPoll{1000};
    std::chrono::milliseconds pacingStep{1000};
    int pacingSteps = 15;
    std::chrono::milliseconds resendFirstWait{60000};
    std::chrono::milliseconds resendCycle{15000};
    std::chrono::milliseconds resendEntryPause{1000};
    std::chrono::milliseconds resendAge{61000};  // a bundle is resent once this old
    std::chrono::milliseconds renewAge{86100000};

    static ChannelTimings scaled(double factor);

    // The pause before the next connect step. After the loss of a connection that was open
    // (`lostWhileRegistered`), what is left of the reconnect pause since the connection was made,
    // `connectionAge` ago; after a failed step or a reconnect order, the whole pause.
    std::chrono::milliseconds pauseBeforeConnect(bool lostWhileRegistered,
                                                 std::chrono::milliseconds connectionAge) const;
};

// The channel to the service: registers, keeps one WebSocket connection open, sends finished
// bundles and resends them until acknowledged, and carries out the service's commands.
// Threads: start and stop from the main thread; bundleReady from the bundler's thread; the
// handlers are called on the channel's order thread, one order at a time, in the order received.
class ServerCommService : NonCopyable, public TelemetryBundler::Listener {
public:
    // Carries out the service's isolation and de-isolation commands.
    class HostIsolationHandler {
    public:
        virtual void isolate(std::string_view reason, std::string_view requestId,
                             const std::vector<std::string>& exclusions) = 0;
        virtual void unisolate(std::string_view reason, std::string_view requestId) = 0;
        // Answers an isolation (`isolate`) or de-isolation order that is not carried out, with
        // `why` as its failure; the host is left as it is.
        virtual void refuse(bool isolate, std::string_view requestId, std::string_view why) = 0;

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
        // Why the order is refused before any work (a text over its bound); empty otherwise.
        std::string refusal;
    };

    // Queues fetch requests for upload and answers each one, a refused one included; a non-zero
    // code when the request was not queued.
    class FetchRequestHandler {
    public:
        [[nodiscard]] virtual Result enqueue(const FetchRequest& request) = 0;

    protected:
        ~FetchRequestHandler() = default;
    };

    // The process-wide channel, made on first use.
    static ServerCommService& instance();

    // Both always true; start once, stop once before exit. stop lets an order that is being
    // carried out finish; orders received and not yet begun are dropped.
    [[nodiscard]] virtual bool start() = 0;
    [[nodiscard]] virtual bool stop() = 0;

    // Set before start; replaces an earlier handler.
    virtual void setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) = 0;
    virtual void setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) = 0;

    virtual ~ServerCommService() = default;
};

// The timings the process-wide channel is made with; set before its first use.
void setChannelTimings(const ChannelTimings& timings);

}  // namespace Agent::Comms
