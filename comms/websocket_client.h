#pragma once

#include <string>

namespace Agent::Comms {

// The WebSocket-over-TLS connection of the service channel.
class WebSocketClient {
public:
    // The User-Agent that every client made afterwards gives to its connections.
    static void setUserAgent(const std::string& userAgent);
};

}  // namespace Agent::Comms
