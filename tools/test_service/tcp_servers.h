#pragma once

// The plain TCP parts of the test service on 127.0.0.1: a listener that hands each connection to
// a function on a thread of its own, the HTTP CONNECT proxy, and the silent port (accepts and
// never says a word, for clients' deadlines).
//
// Threads: one accept thread per listener and one thread per connection, all detached; they end
// with the process.

#include <cstdint>
#include <functional>
#include <string>

#include "tools/test_service/service_state.h"

namespace TestService {

class TcpListener {
public:
    // Listens on 127.0.0.1:port (0 picks one) and calls `serve` with each accepted descriptor,
    // which `serve` owns.
    [[nodiscard]] bool start(uint16_t port, std::function<void(int)> serve, std::string& error);
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Serves one proxy client: reads its CONNECT request, records it, checks the Basic credentials
// when the service demands them (407 otherwise), connects to the target and relays bytes both
// ways until either side closes.
void serveProxyConnection(int client, ServiceState& state);

// Holds the connection open without reading or writing until the peer goes away.
void serveSilently(int client);

// Reads one line ending in "\n" (without it); false at the end of the stream.
[[nodiscard]] bool readLine(int fd, std::string& line);
// Writes all bytes; false when the peer is gone.
[[nodiscard]] bool writeAll(int fd, const std::string& bytes);

}  // namespace TestService
