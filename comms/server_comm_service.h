#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/telemetry_bundler.h"
#include "shared/non_copyable.h"

namespace Agent::Comms {

// The channel to the service: sends finished bundles, receives acknowledgements and commands.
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

    // The process-wide channel, made on first use.
    static ServerCommService& instance();

    bool start();
    bool stop();

    // Replaces an earlier handler.
    void setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler);

    uint64_t bundleReady(const std::string& path, uint64_t itemCount) override;

private:
    ServerCommService();
    ~ServerCommService();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Agent::Comms
