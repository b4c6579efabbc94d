/*
 * Provides an HTTPS client built on Boost.Asio and Beast with OpenSSL. It reaches the server
 * directly, or through an HTTP CONNECT tunnel when a proxy is configured. Each call starts one
 * asynchronous operation and then drives the io_context synchronously through runFor, bounded by a
 * phase limit and by an exchange deadline that grows with the bytes transferred. The expected
 * order is connect, then setHeader and post, put or get, then readResponse and responseHeaders.
 * disconnect, or the destructor, ends the connection with a bounded TLS shutdown.
 */
#include "comms/http/http_client_impl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "comms/tls/tls_context.h"
#include "comms/url/proxy_setting.h"
#include "comms/url/resolved_address_record.h"
#include "comms/url/url_parts.h"
#include "comms/user_agent.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr LogSite kLog{LogComponent::Http, 0xeb73};
constexpr LogSite kCloseLog{LogComponent::ServerComm, 0xeb73};

// Caps the response head both for the proxy's CONNECT answer and for the server's answer. It is
// also part of the buffer bound in readResponse.
constexpr uint32_t kHeaderLimit = 8192;
constexpr ProxyLogLines kProxyLines{kLog, 383, 388, 408};
constexpr ResolvedAddressRecord::FallbackLogLines kFallbackLines{kLog, 245, 254, 268};

// Shared by every client of the process, so that an unchanged resolution is not written again.
ResolvedAddressRecord gAddressRecord(".resolved_addresses_httpclient");

// The default deadlines are read and written through static functions that any thread may call.
std::mutex gDefaultDeadlinesMutex;  // guards gDefaultDeadlines
HttpDeadlines gDefaultDeadlines;

// Appends where the failure happened: ("refused", "h", "443") gives "refused,h:443".
std::string withHostAndPort(const std::string& text, const std::string& host,
                            const std::string& port) {
    return text + "," + host + ":" + port;
}

// Uses the non-throwing overload, so a host name simply yields false rather than an exception.
bool isAddressLiteral(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// The parser converts "Content-Length" itself and refuses the head when the value is no unsigned
// decimal number that fits 64 bits ("abc", "+3", 23 digits): that is an unreadable length, as
// when the conversion below fails. It gives the same error for a length beside chunked framing or
// a second length of another value; those are conflicting heads, a failed read like any other.
template <typename Parser>
bool isUnreadableLength(const error_code& error, const Parser& parser) {
    return error == http::error::bad_content_length && !parser.chunked() &&
           parser.get().find(http::field::content_length) == parser.get().end();
}

}  // namespace

// Holds everything one connection needs: the io_context, the TLS stream, the read buffer that
// carries bytes from one answer to the next, and the exchange timing.
struct HttpClientImpl::State {
    State(const HttpDeadlines& limits, uint64_t answerLimit, const AgentPaths& agentPaths,
          const Clock& timeSource)
        : deadlines(limits),
          maxAnswerBytes(answerLimit),
          paths(agentPaths),
          clock(timeSource),
          statusFiles(agentPaths, timeSource) {}

    HttpDeadlines deadlines;
    const uint64_t maxAnswerBytes;  // beyond the head: body, chunk lines and trailers together
    const AgentPaths& paths;
    const Clock& clock;
    const StatusFiles statusFiles;
    asio::io_context ioContext;
    std::unique_ptr<ssl::stream<tcp::socket>> stream;
    boost::beast::flat_buffer buffer;  // bytes read beyond the last answer stay for the next
    UrlParts url;
    std::map<std::string, std::string> responseFields;
    std::map<std::string, std::string> extraHeaders;
    int64_t exchangeStartNs = 0;     // monotonic
    int64_t exchangeDeadlineNs = 0;  // monotonic; moved on by the bytes sent and received
    bool answered = false;  // the last answer was read whole: the next request is a new exchange
    // The last phase was given only what was left of the exchange, and its run used all of it.
    // Kept from the run itself: the agent's clock is coarser than the I/O timer, so right after a
    // time-out it can still read a moment before the exchange's deadline.
    bool exchangeBounded = false;
    bool timedOut = false;

    // With an exchange bound of 30 s, the deadline is 30,000,000,000 ns after the current
    // monotonic time; it then grows through extendExchange.
    void startExchange() {
        exchangeStartNs = clock.monotonicNs();
        exchangeDeadlineNs =
            exchangeStartNs +
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines.exchange).count();
        answered = false;
    }

    // Adds time in proportion to the bytes moved: with exchangePerMiB at 10 s, 524,288 bytes add
    // 0.5 × 10 s = 5 s.
    void extendExchange(uint64_t bytes) {
        const double perMiBNs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines.exchangePerMiB).count());
        exchangeDeadlineNs +=
            static_cast<int64_t>(static_cast<double>(bytes) / (1024.0 * 1024.0) * perMiBNs);
    }

    // The time a phase may take: its own bound, or less when the exchange ends sooner.
    std::chrono::milliseconds withinExchange(std::chrono::milliseconds phase) {
        const int64_t leftNs = exchangeDeadlineNs - clock.monotonicNs();
        // A positive remainder is rounded up to whole milliseconds so it never truncates to zero:
        // 1 ns gives 1 ms and 1,000,001 ns gives 2 ms. A deadline already passed gives 0 ms.
        const std::chrono::milliseconds left(leftNs <= 0 ? 0 : (leftNs + 999999) / 1000000);
        // This is true when the exchange's remainder is the tighter limit, ties included.
        // failureText relies on it to tell an exchange time-out from a phase time-out.
        exchangeBounded = left <= phase;
        return std::min(phase, left);
    }

    // The text of an operation's failure: the exchange's deadline when that is what cut it.
    std::string failureText(const error_code& error) const {
        // Reports the exchange's whole length including extensions: an unextended 30 s exchange
        // gives the deadline text followed by "(30000 ms)".
        if (exchangeBounded && timedOut) {
            return fmt::format("{} ({} ms)", kExchangeDeadlineText,
                               (exchangeDeadlineNs - exchangeStartNs) / 1000000);
        }
        return error.message();
    }

    // Runs the I/O context until the started operation has finished or the time is up; at the
    // deadline the socket is closed, which completes the operation with operation_aborted.
    Result runFor(std::chrono::milliseconds duration, tcp::socket& socket) {
        return runFor(duration, socket, [] {});
    }

    // The same, starting the operation with `start` first. A read starts by parsing what an
    // earlier read left in the buffer, so the parser may raise there as well as in a handler: both
    // are failures of the I/O, not escapes from the client.
    template <typename Start>
    Result runFor(std::chrono::milliseconds duration, tcp::socket& socket, Start&& start) {
        // Reset on every run, so failureText only sees a time-out from the operation that just
        // ran.
        timedOut = false;
        try {
            start();
            // After an earlier run, the context stays stopped until restart, and run_for would do
            // nothing.
            ioContext.restart();
            ioContext.run_for(duration);
            // run_for returns either when no work is left, which is the normal completion, or when
            // the time is up with the operation still pending.
            if (!ioContext.stopped()) {
                timedOut = true;
                error_code ignored;
                socket.close(ignored);
                ioContext.restart();
                // Running on after the close lets the aborted handler complete while the caller's
                // locals it writes to, such as error, are still alive.
                ioContext.run();
                OMBREL_LOG('D', kLog, "{:02d} {:x}:157 I/O timeout");
            }
        } catch (const std::exception& error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:162 {}", error.what());
            // An exception from starting the operation or from a handler becomes result -6 with
            // its text, rather than leaving the client.
            return {-6, error.what()};
        }
        return {};
    }

    // Resolves synchronously, outside runFor, so no phase deadline applies. When that fails, it
    // retries once with an address recorded earlier for the host. If that retry fails too, the
    // result is the first failure, -4 with host:port.
    Result resolve(const UrlParts& parts, tcp::resolver::results_type& results) {
        tcp::resolver resolver(ioContext);
        error_code error;
        results = resolver.resolve(parts.host, parts.port, error);
        if (!error) {
            return {};
        }
        const Result failed{-4, withHostAndPort(error.message(), parts.host, parts.port)};
        const std::optional<std::string> address =
            gAddressRecord.fallbackAddress(statusFiles, parts.host, kFallbackLines);
        if (!address) {
            return failed;
        }
        results = resolver.resolve(*address, parts.port, error);
        return error ? failed : Result{};
    }

    void recordResolvedAddresses(const tcp::resolver::results_type& results,
                                 std::string_view host) {
        std::string list;
        for (const auto& entry : results) {
            const tcp::endpoint endpoint = entry.endpoint();
            const std::string address = endpoint.address().to_string();
            list.append(address).append(",");
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:201 {}",
                               endpoint.address().is_v6()
                                   ? fmt::format("[{}]:{}", address, endpoint.port())
                                   : fmt::format("{}:{}", address, endpoint.port()));
        }
        if (list.empty()) {
            return;
        }
        list.pop_back();
        const Result written = gAddressRecord.record(statusFiles, host, list);
        if (!written.ok()) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:224 {}", escapeForLog(written.message));
        }
    }

    // completed is set only by a successful handshake. Any other outcome closes the socket and
    // drops the stream, so a later request gets -7.
    Result handshake(std::chrono::milliseconds duration) {
        bool completed = false;
        stream->async_handshake(ssl::stream_base::client, [&completed](const error_code& error) {
            if (error) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:314 ec:{}", error.message());
                return;
            }
            completed = true;
        });
        const Result run = runFor(duration, stream->next_layer());
        if (run.ok() && completed) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:340 completed");
            return {};
        }
        error_code ignored;
        stream->next_layer().close(ignored);
        stream.reset();
        return {-1, "Connect: SSL/TLS handshake failed"};
    }

    // Connects the stream's socket to one of `endpoints`, in order. Returns the run's failure, or
    // the connection's error in `error`.
    template <typename Endpoints>
    Result connectSocket(const Endpoints& endpoints, error_code& error) {
        // would_block marks that the handler has not run yet. A time-out still completes the
        // operation, with operation_aborted, once the socket is closed.
        error = asio::error::would_block;
        asio::async_connect(stream->next_layer(), endpoints,
                            [&error](const error_code& result, const auto&) { error = result; });
        return runFor(withinExchange(deadlines.tcpConnect), stream->next_layer());
    }

    // An address literal is connected to directly, with no resolution; a name is resolved first.
    // Every failure drops the stream: a failed run keeps its own code, and a connection error
    // becomes -5 with the proxy's host:port.
    Result connectToProxy(const UrlParts& proxy) {
        error_code error;
        if (isAddressLiteral(proxy.host)) {
            const tcp::endpoint endpoint(asio::ip::make_address(proxy.host), proxy.portNumber);
            const Result run = connectSocket(std::vector<tcp::endpoint>{endpoint}, error);
            if (!run.ok()) {
                stream.reset();
                return run;
            }
            // Both outcomes fall through to the common error check below, which builds the result.
            if (error) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:349 Proxy Connect Failed :{}",
                                   error.message());
            } else {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:354 Proxy Connect Success");
            }
        } else {
            tcp::resolver::results_type results;
            const Result resolved = resolve(proxy, results);
            if (!resolved.ok()) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:493 {} {}", resolved.code,
                                   escapeForLog(resolved.message));
                stream.reset();
                return resolved;
            }
            const Result run = connectSocket(results, error);
            if (!run.ok()) {
                stream.reset();
                return run;
            }
        }
        if (error) {
            const std::string text = failureText(error);
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:518 ec:{}, host:{} {}", text,
                               escapeForLog(proxy.host), proxy.port);
            stream.reset();
            return {-5, withHostAndPort(text, proxy.host, proxy.port)};
        }
        return {};
    }

    // Asks the proxy for a tunnel to the target over the plain TCP connection. A refusal ends the
    // connect here: a TLS handshake with the proxy's error page could only fail, and its errors
    // would hide the proxy's answer.
    Result openTunnel(const UrlParts& target, const UrlParts& proxy) {
        // The CONNECT target and Host field are "host:port", for example "h:443".
        const std::string authority = target.host + ":" + target.port;
        http::request<http::empty_body> request{http::verb::connect, authority, 11};
        // A field holds at most 64 KiB: a longer name or longer credentials cannot be sent, and
        // the request fails as a failed write does.
        try {
            request.set(http::field::host, authority);
            if (proxy.hasCredentials) {
                request.set(http::field::proxy_authorization,
                            "Basic " + base64Encode(proxy.user + ":" + proxy.password));
            }
        } catch (const std::exception& error) {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:542 ec:{}", error.what());
            stream.reset();
            return {-8, error.what()};
        }
        tcp::socket& socket = stream->next_layer();
        // The tunnel has its own deadline, covering both the write and the header read, and the
        // exchange can shorten it further.
        const int64_t tunnelDeadlineNs =
            clock.monotonicNs() +
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines.proxyTunnel).count();
        // The remaining time is never below 1 ms, so a tunnel deadline that has just passed still
        // gives the operation a last, bounded run.
        const auto remaining = [this, tunnelDeadlineNs] {
            return withinExchange(
                std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::nanoseconds(tunnelDeadlineNs - clock.monotonicNs()))));
        };

        error_code error = asio::error::would_block;
        http::async_write(socket, request,
                          [&error](const error_code& result, size_t) { error = result; });
        Result run = runFor(remaining(), socket);
        if (run.ok() && error) {
            const std::string text = failureText(error);
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:542 ec:{}", text);
            run = {-8, text};
        }
        if (!run.ok()) {
            stream.reset();
            return run;
        }

        // The proxy's answer is parsed from this local buffer, so none of its bytes are carried
        // into state.buffer, which holds the server's answers.
        boost::beast::flat_buffer proxyBuffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body
        parser.header_limit(kHeaderLimit);
        error = asio::error::would_block;
        http::async_read_header(socket, proxyBuffer, parser,
                                [&error](const error_code& result, size_t) { error = result; });
        run = runFor(remaining(), socket);
        if (run.ok() && error) {
            const std::string text = failureText(error);
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:553 ec:{}", text);
            run = {-9, text};
        }
        if (!run.ok()) {
            stream.reset();
            return run;
        }
        const auto& answer = parser.get();
        // Any status other than 200 is a refusal: a 407 gives -3 with "Proxy refused the tunnel:
        // 407,h:443". For a status Beast does not know, the log shows 0.
        const unsigned status = answer.result_int();
        if (status != 200) {
            const http::status known = http::int_to_status(status);
            const std::string reason = answer.reason().empty()
                                           ? std::string(http::obsolete_reason(answer.result()))
                                           : std::string(answer.reason());
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:559 {} {} {}", status,
                               known == http::status::unknown ? 0u : status, escapeForLog(reason));
            error_code ignored;
            socket.close(ignored);
            stream.reset();
            return {-3, withHostAndPort(fmt::format("Proxy refused the tunnel: {}", status),
                                        target.host, target.port)};
        }
        return {};
    }

    // A missing stream gives -7. Fields are inserted, not set, so an extra header with the same
    // name as a built-in one is sent as a second field.
    Result sendRequest(http::verb method, std::string_view mediaType, std::string_view body) {
        if (!stream) {
            return {-7, ""};
        }
        http::request<http::string_body> request{method, url.path, 11};
        // A field holds at most 64 KiB: a request with a longer one cannot be sent, and fails as a
        // failed write does, before anything went out.
        try {
            request.insert(http::field::host, url.host);
            const std::string media(mediaType);
            request.insert(http::field::content_type, media);
            request.insert(http::field::accept, media);
            for (const auto& [name, value] : extraHeaders) {
                request.insert(name, value);
            }
            const std::string agent = processUserAgent();
            if (!agent.empty()) {
                request.insert(http::field::user_agent, agent);
            }
            // A GET with an empty body carries no Content-Length, while a POST or PUT with an
            // empty body sends "0".
            if (!body.empty() || method != http::verb::get) {
                request.insert(http::field::content_length, std::to_string(body.size()));
            }
        } catch (const std::exception& error) {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:697 ec:{}", error.what());
            return {-8, error.what()};
        }
        request.body() = std::string(body);
        // The first request after connect continues the connect's exchange; each request after a
        // whole answer starts a new one.
        if (answered) {
            startExchange();
        }
        // The body size is added up front, so a large upload gets time in proportion to its size.
        extendExchange(body.size());

        http::request_serializer<http::string_body> serializer(request);
        error_code error;
        // Each write_some gets the idle limit, cut to what is left of the exchange. A run failure
        // is returned as it is and keeps the stream.
        while (!serializer.is_done()) {
            error = asio::error::would_block;
            http::async_write_some(*stream, serializer,
                                   [&error](const error_code& result, size_t) { error = result; });
            const Result run = runFor(withinExchange(deadlines.idle), stream->next_layer());
            if (!run.ok()) {
                return run;
            }
            if (error) {
                const std::string text = failureText(error);
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:697 ec:{}", text);
                return {-8, text};
            }
        }
        return {};
    }
};

HttpClientImpl::HttpClientImpl(const HttpDeadlines& deadlines, uint64_t maxAnswerBytes,
                               const AgentPaths& paths, const Clock& clock)
    : state_(std::make_unique<State>(deadlines, maxAnswerBytes, paths, clock)) {}

HttpClientImpl::~HttpClientImpl() { disconnect(); }

// Uses the process-wide paths and the system clock.
std::shared_ptr<HttpClient> HttpClient::create(const HttpDeadlines& deadlines,
                                               uint64_t maxAnswerBytes) {
    return std::make_shared<HttpClientImpl>(deadlines, maxAnswerBytes, AgentPaths::instance(),
                                            Clock::system());
}

HttpDeadlines HttpClient::defaultDeadlines() {
    std::lock_guard<std::mutex> lock(gDefaultDeadlinesMutex);
    return gDefaultDeadlines;
}

void HttpClient::setDefaultDeadlines(const HttpDeadlines& deadlines) {
    std::lock_guard<std::mutex> lock(gDefaultDeadlinesMutex);
    gDefaultDeadlines = deadlines;
}

void HttpClient::setUserAgent(const std::string& text) { setProcessUserAgent(text); }

// Steps, each returning at its first failure: start the exchange, read the proxy setting, parse
// the URL, build the TLS context, resolve (direct only), make the stream, set SNI and the name
// check, connect or tunnel, then handshake. Results: -1 for a bad URL, -2 for the TLS context, -4
// for resolution, -5 for the stream or connection, and -3 for a refused tunnel or a failed
// handshake.
Result HttpClientImpl::connect(std::string_view url, bool recordResolved) {
    State& state = *state_;
    state.startExchange();

    const ProxySetting proxySetting = readProxySetting(state.paths, kProxyLines);
    const bool viaProxy = !proxySetting.url.empty();

    UrlParts target;
    const Result parsed = parseUrl(url, target);
    if (!parsed.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:397 invalid {} {} {}", parsed.code,
                           parsed.message, escapeForLog(maskUrlCredentials(url)));
        // The result carries the URL with its credentials masked, so they do not reach the
        // caller's messages.
        return {-1, maskUrlCredentials(url)};
    }
    UrlParts proxy;
    if (viaProxy) {
        const Result proxyParsed = splitProxyUrl(proxySetting, kProxyLines, proxy);
        if (!proxyParsed.ok()) {
            return proxyParsed;
        }
    }

    // The context is built inside try because its constructor throws; optional lets it be built
    // there and used afterwards.
    std::optional<ssl::context> context;
    try {
        context.emplace(ssl::context::tls_client);
    } catch (const std::exception& error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:418 CfgResult: {}", error.what());
        return {-2, error.what()};
    }
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_COMPRESSION);
    const error_code configured = initTlsContext(*context);
    if (configured) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:418 CfgResult: {}", configured.message());
        return {-2, configured.message()};
    }

    tcp::resolver::results_type targetAddresses;
    // Through a proxy the target's name is not resolved here: the CONNECT request carries it to
    // the proxy.
    if (!viaProxy) {
        const Result resolved = state.resolve(target, targetAddresses);
        if (!resolved.ok()) {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:431 {} {}", resolved.code,
                               escapeForLog(resolved.message));
            return resolved;
        }
        if (recordResolved) {
            state.recordResolvedAddresses(targetAddresses, target.host);
        }
    }

    try {
        // Each connect builds a new stream and replaces any earlier one.
        auto stream = std::make_unique<ssl::stream<tcp::socket>>(state.ioContext, *context);
        state.stream = std::move(stream);
    } catch (const std::exception& error) {
        const std::string text = std::string("SSL Error: ") + error.what();
        OMBREL_LOG('E', kLog, "{:02d} {:x}:449 {}", text);
        return {-5, text};
    }
    // Bytes left from an earlier connection must not be parsed as part of this one's answers.
    state.buffer.clear();
    // A failure to set SNI is only a warning, unlike the name requirement below.
    if (!setServerNameIndication(state.stream->native_handle(), target.host)) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:456 unable to set SNI");
    }
    // The chain check alone would accept any certificate the CA store vouches for, whatever
    // name it was issued to.
    if (!requireServerName(state.stream->native_handle(), target.host)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:459 unable to require the server name {}",
                   escapeForLog(target.host));
        state.stream.reset();
        return {-5, "SSL Error: unable to require the server name"};
    }

    if (!viaProxy) {
        error_code error;
        const Result run = state.connectSocket(targetAddresses, error);
        if (!run.ok()) {
            state.stream.reset();
            return run;
        }
        if (error) {
            const std::string text = state.failureText(error);
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:478 ec:{}, host:{} {}", text,
                               escapeForLog(target.host), target.port);
            state.stream.reset();
            return {-5, withHostAndPort(text, target.host, target.port)};
        }
    } else {
        const Result connected = state.connectToProxy(proxy);
        if (!connected.ok()) {
            return connected;
        }
        const Result tunnel = state.openTunnel(target, proxy);
        if (!tunnel.ok()) {
            return tunnel;
        }
    }

    // The handshake gets its own limit, cut to what is left of the exchange. Its -1 failure is
    // reported as -3 with host:port.
    const Result shaken = state.handshake(state.withinExchange(state.deadlines.tlsHandshake));
    if (!shaken.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:568 {}:{} ({})", escapeForLog(target.host),
                           target.port, shaken.message);
        return {-3, withHostAndPort(shaken.message, target.host, target.port)};
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:572 Connected to {}:{}", escapeForLog(target.host),
               target.port);
    // The URL is stored only after a full connect, because sendRequest takes the path and Host
    // from it.
    state.url = std::move(target);
    return {};
}

// Headers persist across requests and connects; setting the same name again replaces its value.
void HttpClientImpl::setHeader(const std::string& name, const std::string& value) {
    state_->extraHeaders[name] = value;
}

// Without a stream this returns at once, so repeated calls and the destructor's call after a
// failed connect do nothing.
void HttpClientImpl::disconnect() {
    State& state = *state_;
    if (!state.stream) {
        return;
    }
    tcp::socket& socket = state.stream->next_layer();
    if (!socket.is_open()) {
        // A deadline closed it already: there is no peer left to say goodbye to.
        OMBREL_LOG('I', kLog, "{:02d} {:x}:623 client disconnected");
        state.stream.reset();
        return;
    }
    error_code error;
    // Cancels pending operations first so the shutdown is the only one the context runs.
    socket.cancel(error);
    if (error) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:597 ec:{}", error.message());
    }
    error = asio::error::would_block;
    state.stream->async_shutdown([&error](const error_code& result) { error = result; });
    // The shutdown is bounded by tlsClose alone, not by the exchange. The socket is closed below
    // whatever the run returned.
    const Result run = state.runFor(state.deadlines.tlsClose, socket);
    if (run.ok() && error) {
        // stream_truncated means the peer closed without a TLS close_notify, so it is logged only
        // at trace level.
        if (error == ssl::error::stream_truncated) {
            OMBREL_LOG('T', kCloseLog, "{:02d} {:x}:608 {} {}", error.message(), error.value());
        } else {
            OMBREL_LOG_LIMITED('E', kCloseLog, "{:02d} {:x}:612 network error {} {}",
                               error.message(), error.value());
        }
    }
    error_code closed;
    socket.close(closed);
    if (closed) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:620 {} {}", closed.message(), closed.value());
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:623 client disconnected");
    state.stream.reset();
}

Result HttpClientImpl::post(std::string_view body, std::string_view mediaType) {
    return state_->sendRequest(http::verb::post, mediaType, body);
}

Result HttpClientImpl::put(std::string_view body, std::string_view mediaType) {
    return state_->sendRequest(http::verb::put, mediaType, body);
}

Result HttpClientImpl::get(std::string_view mediaType) {
    return state_->sendRequest(http::verb::get, mediaType, {});
}

// Reads with read_some until the parser is done, each read bounded by the idle limit and the
// exchange. Results: -6 for a run failure, -10 for an unreadable Content-Length, and -9 for any
// other read failure or a length mismatch. status and body are set only on success.
Result HttpClientImpl::readResponse(std::string& body, int& status) {
    State& state = *state_;
    if (!state.stream) {
        return {-7, ""};
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(state.maxAnswerBytes);
    // The parser's limits count the head and the body only, and it takes a chunk line or the
    // trailers from the buffer only once they end: unbounded, the buffer would hold a line that
    // never ends. So everything this answer brings, consumed or still waiting in the buffer, stays
    // within the head's limit and the client's bound, and a read past them fails at once.
    const uint64_t bound = kHeaderLimit + state.maxAnswerBytes;
    uint64_t consumed = 0;
    error_code error;
    while (!parser.is_done()) {
        // With maxAnswerBytes of 1,000,000, the bound is 1,008,192. After 1,000,000 bytes
        // consumed, 8,192 more are allowed, and from 1,008,192 on, none.
        const uint64_t allowed = consumed < bound ? bound - consumed : 0;
        // The limit never drops below what the buffer already holds, so bytes left over from an
        // earlier read are kept.
        state.buffer.max_size(
            static_cast<size_t>(std::max<uint64_t>(allowed, state.buffer.size())));
        error = asio::error::would_block;
        size_t received = 0;
        const Result run = state.runFor(
            state.withinExchange(state.deadlines.idle), state.stream->next_layer(), [&] {
                http::async_read_some(*state.stream, state.buffer, parser,
                                      [&error, &received](const error_code& result, size_t bytes) {
                                          error = result;
                                          received = bytes;
                                      });
            });
        if (!run.ok()) {
            return run;
        }
        if (error) {
            if (isUnreadableLength(error, parser)) {
                const std::string text = error.message();
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:754 {}", text);
                return {-10, text};
            }
            // buffer_overflow means the buffer's max_size was reached and body_limit means the
            // parser's body cap was reached; both are reported as an answer that is too large.
            const std::string text =
                error == http::error::buffer_overflow || error == http::error::body_limit
                    ? fmt::format("answer of more than {} bytes", state.maxAnswerBytes)
                    : state.failureText(error);
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:734 ec:{}", text);
            return {-9, text};
        }
        consumed += received;
        // Each received chunk extends the exchange, so a long answer that keeps arriving is not
        // cut by the fixed exchange bound.
        state.extendExchange(received);
    }
    // From here the next request starts a new exchange.
    state.answered = true;

    auto answer = parser.release();
    state.responseFields.clear();
    for (const auto& field : answer) {
        // emplace keeps the first value when a field name repeats. Names are stored as they were
        // received.
        state.responseFields.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    body = std::move(answer.body());

    const auto lengthField = answer.find(http::field::content_length);
    if (lengthField != answer.end()) {
        const std::string text(lengthField->value());
        uint64_t length = 0;
        try {
            size_t used = 0;
            length = std::stoull(text, &used, 10);
            // stoull accepts a sign and stops at the first non-digit, so this rejects partial
            // matches and signed text: "12x" stops after 2 of 3 characters and fails with -10.
            if (used != text.size() || text.empty() || text[0] == '-' || text[0] == '+') {
                throw std::invalid_argument("stoull");
            }
        } catch (const std::exception& conversion) {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:754 {}", escapeForLog(conversion.what()));
            return {-10, conversion.what()};
        }
        // A length of 0 is not compared. A Content-Length of 10 with an 8-byte body gives -9 with
        // "10 != 8".
        if (length != 0 && length != body.size()) {
            const std::string text2 = fmt::format("{} != {}", length, body.size());
            OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:760 {}", text2);
            return {-9, text2};
        }
    }
    status = static_cast<int>(answer.result_int());
    return {};
}

// The returned map is refilled by the next successful readResponse, so a held reference then shows
// the new answer's fields.
const std::map<std::string, std::string>& HttpClientImpl::responseHeaders() const {
    return state_->responseFields;
}

}  // namespace Agent::Comms
