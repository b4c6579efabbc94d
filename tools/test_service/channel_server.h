#pragma once

// The service's channel on 127.0.0.1: WebSocket over TLS. The opening request must carry
// "Authorization: Bearer <access token>" (else 401). Every binary message is checked as a bundle
// frame (prefix, bundle header, CRC-32 of the bundle bytes, the bundle file and its item count),
// recorded, and answered with a BundleAck for its sequence number while acknowledging is on. The
// control interface sends service messages to the newest connection.
//
// Threads: one network thread, started by start; send and close from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/test_service/service_state.h"
#include "tools/test_service/test_pki.h"

namespace TestService {

class ChannelServer {
public:
    ChannelServer(ServiceState& state, const PkiFiles& pki);
    ~ChannelServer();

    [[nodiscard]] bool start(uint16_t port, std::string& error);
    uint16_t port() const;

    // Sends one binary message to the newest open connection; false when there is none.
    [[nodiscard]] bool sendBinary(const std::string& bytes, std::string& error);
    [[nodiscard]] bool sendText(const std::string& text, std::string& error);
    // Closes the newest open connection with a close frame.
    [[nodiscard]] bool close(uint16_t code, const std::string& reason, std::string& error);
    // Resets the TCP connection of the newest open connection: no close frame, no TLS alert.
    [[nodiscard]] bool drop(std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The checks of one received bundle frame, as the channel applies them.
FrameRecord checkBundleFrame(const std::string& message);

}  // namespace TestService
