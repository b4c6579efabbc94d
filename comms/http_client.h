#pragma once

// The HTTPS client of the registration, upload and download exchanges: one object per exchange,
// made by create, connected to one URL (directly, or through the HTTP CONNECT proxy while
// <root>/etc/proxy_enabled exists), then post/put/get each followed by readResponse; releasing
// the last reference closes the connection.
//
// Threads: none of its own. A client is used by one thread at a time and runs its private I/O
// only inside its own calls; setUserAgent is called at start-up before any client exists.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace Agent::Comms {

// How long each phase of an exchange may take. The TCP connect and the TLS handshake are bounded
// as a whole; the proxy tunnel request as a whole; request writes and answer reads by the time
// without any progress, so that a large transfer is not cut while a silent peer is. Over all of
// them, an exchange (from connect, or from a request after a complete answer, to the end of its
// answer) ends at its own deadline: a peer that keeps sending one byte at a time within the idle
// time must not hold the caller for ever. Each MiB sent or received moves that deadline by
// `exchangePerMiB`, so a large part or download at a slow but steady rate still fits.
struct HttpDeadlines {
    std::chrono::milliseconds tcpConnect{10000};
    std::chrono::milliseconds tlsHandshake{10000};
    std::chrono::milliseconds proxyTunnel{10000};
    std::chrono::milliseconds idle{30000};
    std::chrono::milliseconds tlsClose{3000};
    std::chrono::milliseconds exchange{60000};
    std::chrono::milliseconds exchangePerMiB{8000};  // 128 KiB/s
};

// The message (or its start) of a failure caused by the exchange's overall deadline.
inline constexpr std::string_view kExchangeDeadlineText = "exchange deadline passed";

// The most that one answer may bring beyond its head (status line and fields, 8 KiB at most on
// their own) unless the client's maker asks for less: the body, the chunk lines and the trailers
// together, as read from the wire. All the client holds for one answer stays within the two.
inline constexpr uint64_t kMaxHttpAnswerBytes = 524288000;  // 500 MiB

// Result codes: 0 success; -1 URL does not split (or TLS handshake, inside connect); -2 TLS
// context; -3 TLS handshake failed or timed out, or the proxy refused the tunnel; -4 name
// resolution; -5 TCP connect or TLS stream; -6 the I/O run raised; -7 not connected; -8 request
// write; -9 answer read (an answer over its bound included) or length mismatch; -10 unreadable
// Content-Length. Network failures carry ",host:port" in the message.
class HttpClient {
public:
    // A new unconnected client over the agent's paths and clock (proxy marker, address record).
    static std::shared_ptr<HttpClient> create(const HttpDeadlines& deadlines = defaultDeadlines(),
                                              uint64_t maxAnswerBytes = kMaxHttpAnswerBytes);

    // The deadlines of clients made without their own: the built-in ones unless start-up set
    // others (test runs shorten them); set before any client exists, like the User-Agent.
    static HttpDeadlines defaultDeadlines();
    static void setDefaultDeadlines(const HttpDeadlines& deadlines);

    // The process-wide User-Agent header of every request (the one text of comms/user_agent.h);
    // left out while empty.
    static void setUserAgent(const std::string& userAgent);

    virtual ~HttpClient() = default;

    // Opens the TLS connection to the URL's host (any scheme is connected with TLS) and checks
    // the server's certificate chain and host name. With `recordResolved` the resolved addresses
    // go to the status file that later connects fall back to when resolution fails.
    [[nodiscard]] virtual Result connect(std::string_view url, bool recordResolved) = 0;

    // A header of every later request; a second call with the same name replaces the value.
    virtual void setHeader(const std::string& name, const std::string& value) = 0;

    // Closes the connection (TLS close alert first); nothing when not connected.
    virtual void disconnect() = 0;

    [[nodiscard]] virtual Result post(std::string_view body, std::string_view mediaType) = 0;
    [[nodiscard]] virtual Result put(std::string_view body, std::string_view mediaType) = 0;
    [[nodiscard]] virtual Result get(std::string_view mediaType) = 0;

    // Reads one whole answer (chunked bodies decoded). Any HTTP status counts as success here. An
    // answer past the client's bound ends with -9 as soon as its bytes pass it, however slowly or
    // quickly they come: a chunk line or a trailer that never ends is not read on.
    [[nodiscard]] virtual Result readResponse(std::string& body, int& status) = 0;

    // The header fields of the last answer read completely, names as received; for a repeated
    // name the first value.
    virtual const std::map<std::string, std::string>& responseHeaders() const = 0;
};

// Makes one client per exchange; services take one in their constructor so that tests can give
// them clients of their own.
using HttpClientFactory = std::function<std::shared_ptr<HttpClient>()>;

}  // namespace Agent::Comms
