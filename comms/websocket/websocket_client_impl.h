#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comms/websocket_client.h"
#include "shared/non_copyable.h"

class AgentPaths;

namespace Agent {
class Clock;
}  // namespace Agent

namespace Agent::Comms {

// The websocketpp endpoint and its handlers live in the .cpp file only.
class WebSocketClientImpl final : public WebSocketClient, NonCopyable {
public:
    // `paths` gives the proxy marker and the status directory of the address record; `clock` the
    // age of the last keep-alive ping and the record's header time.
    WebSocketClientImpl(const AgentPaths& paths, const Clock& clock);
    ~WebSocketClientImpl() override;

    int connect(std::string_view url, const std::string& token,
                std::chrono::milliseconds timeout) override;
    int read(std::chrono::milliseconds timeout, std::vector<char>& message) override;
    int write(const char* data, size_t length) override;
    bool isConnected() override;
    int disconnect() override;
    void shutdown() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Agent::Comms
