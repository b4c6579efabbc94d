#pragma once

// The agent's one WebSocket-over-TLS connection to the channel service: connect with a bearer
// token and a time-out, read received binary messages with a time-out, write binary messages,
// check liveness with keep-alive pings, disconnect, shut down. The HTTP CONNECT proxy is used
// while <root>/etc/proxy_enabled exists (https_proxy, else http_proxy). When a connect does not
// open, it is tried once more through the address that the last opened connection to the same
// host name used (status file .resolved_addresses_websock); the certificate must still name the
// host.
//
// Threads: one network thread, started by create and joined by shutdown; connect and read from one
// thread (the channel's receive thread); disconnect also from the channel's order worker, kept
// apart from connect by the caller's lock and possibly while a read waits (the read then ends
// empty); write and isConnected from any thread; setUserAgent at start-up before the client is
// made.
//
// When the connect goes through the recorded address, the opening request still names the
// service's host (Host field and TLS server name), as the service and its certificate expect.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Agent::Comms {

class WebSocketClient {
public:
    // Result codes of connect, read, write and disconnect.
    static constexpr int kOk = 0;
    static constexpr int kSetupFailed = 1;  // the connection could not be set up
    static constexpr int kCloseFailed = 2;  // the close could not be started or did not complete
    static constexpr int kSendRefused = 3;  // the library refused to send
    static constexpr int kNotConnected = 4;
    static constexpr int kWokenEmpty = 5;  // a wait ended with no open, failure or message
    static constexpr int kTimeout = 6;
    static constexpr int kQueueBusy = 7;  // the message queue's lock was not had within 1 s
    static constexpr int kFailed = 8;     // the connection failed, or a ping got no pong
    static constexpr int kNothing = 9;    // read: no message (the peer closed); write: no bytes

    // The process-wide User-Agent that clients made afterwards send in their opening request (the
    // one text of comms/user_agent.h).
    static void setUserAgent(const std::string& userAgent);

    // Starts the network thread; the client reads the agent's paths (proxy marker, address
    // record) and times its keep-alive pings by the system clock.
    static std::unique_ptr<WebSocketClient> create();

    virtual ~WebSocketClient() = default;

    // Opens a connection to the wss URL with "Authorization: Bearer <token>" and waits for it.
    // A connection made by an earlier connect is closed first. kOk, kSetupFailed, kWokenEmpty (it
    // closed before the wait saw it open), kTimeout or kFailed.
    [[nodiscard]] virtual int connect(std::string_view url, const std::string& token,
                                      std::chrono::milliseconds timeout) = 0;

    // The oldest received binary message, without waiting when one is queued (also after the
    // connection has gone). kOk, kNotConnected, kTimeout, kQueueBusy, kFailed (once per failure:
    // the read that reports it consumes it), kNothing (the connection closed while waiting) or
    // kWokenEmpty (the connection was given up while waiting).
    [[nodiscard]] virtual int read(std::chrono::milliseconds timeout,
                                   std::vector<char>& message) = 0;

    // Queues one binary message for sending. kOk, kSendRefused, kNotConnected or kNothing.
    [[nodiscard]] virtual int write(const char* data, size_t length) = 0;

    // False after a failure or when no connection is open; sends a ping when the last is more
    // than 10 s old. A ping without pong within 5 s counts as a failure.
    [[nodiscard]] virtual bool isConnected() = 0;

    // Closes the connection (close handshake, up to 10 s). kOk or kCloseFailed.
    [[nodiscard]] virtual int disconnect() = 0;

    // Disconnects and stops the network thread; the client cannot be used afterwards.
    virtual void shutdown() = 0;
};

}  // namespace Agent::Comms
