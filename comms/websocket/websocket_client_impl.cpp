#include "comms/websocket/websocket_client_impl.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>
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

using Endpoint = websocketpp::client<websocketpp::config::asio_tls_client>;
using ConnectionPtr = Endpoint::connection_ptr;
using MessagePtr = Endpoint::message_ptr;
using Handle = websocketpp::connection_hdl;
using SslContext = boost::asio::ssl::context;

constexpr LogSite kLog{LogComponent::WebSocket, 0x1361c};
constexpr LogSite kProxyLog{LogComponent::Http, 0x1361c};

constexpr int64_t kPingIntervalNs = std::chrono::nanoseconds(std::chrono::seconds(11)).count();
constexpr int64_t kNeverPinged = std::numeric_limits<int64_t>::min() / 2;
constexpr std::chrono::seconds kCloseWait{10};
// A reader never waits longer than this for the lock that the network thread takes per message.
constexpr std::chrono::seconds kQueueLockWait{1};
constexpr ProxyLogLines kProxyLines{kProxyLog, 264, 269, 299};
constexpr ResolvedAddressRecord::FallbackLogLines kFallbackLines{kLog, 126, 135, 139};

// Shared by every client of the process, so that an unchanged peer address is not written again.
ResolvedAddressRecord gAddressRecord(".resolved_addresses_websock");

using Lock = std::unique_lock<std::timed_mutex>;
using Guard = std::lock_guard<std::timed_mutex>;

bool sameHandle(const Handle& a, const Handle& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Routes one of the library's logs into the agent log, one line per flush, at debug level.
class WebsockppLogWriter : public std::stringbuf {
public:
    WebsockppLogWriter() : std::stringbuf(std::ios_base::in | std::ios_base::out) {}

protected:
    int sync() override {
        const std::string text = str();
        size_t start = text.find(']');
        start = start == std::string::npos ? 0 : std::min(text.size(), start + 2);
        size_t end = text.size();
        while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            --end;
        }
        if (end > start) {
            // The library's lines quote what peers sent (answers, close reasons).
            OMBREL_LOG('D', kLog, "{:02d} {:x}:65 {}",
                       escapeForLog(std::string_view(text).substr(start, end - start)));
        }
        str("");
        return 0;
    }
};

std::string hexText(const std::string& bytes) { return websocketpp::utility::to_hex(bytes); }

}  // namespace

struct WebSocketClientImpl::State {
    State(const AgentPaths& agentPaths, const Clock& timeSource)
        : paths(agentPaths), clock(timeSource), statusFiles(agentPaths, timeSource) {}

    const AgentPaths& paths;
    const Clock& clock;
    const StatusFiles statusFiles;

    // The log bridges outlive the endpoint that writes into them.
    WebsockppLogWriter accessWriter;
    WebsockppLogWriter errorWriter;
    std::ostream accessStream{&accessWriter};
    std::ostream errorStream{&errorWriter};

    Endpoint endpoint;
    std::thread network;
    bool shutDown = false;  // touched by the owner's thread only

    // Guards everything below; handlers hold it only to change flags and queue. Timed, so that
    // a reader gives up after kQueueLockWait instead of hanging behind a stuck network thread.
    std::timed_mutex mutex;
    std::condition_variable_any changed;
    Handle current;             // the connection of the last set-up; others are superseded
    bool opened = false;        // current connection opened (and not closed since)
    bool failed = false;        // current connection failed, or a ping got no pong
    bool closed = false;        // current connection closed or failed after it was set up
    bool proxyRefused = false;  // current connection failed because the proxy refused the tunnel
    std::deque<std::vector<char>> messages;

    std::atomic<int64_t> lastPingNs{kNeverPinged};

    bool isCurrent(const Handle& handle) { return sameHandle(handle, current); }

    ConnectionPtr currentConnection() {
        Handle handle;
        {
            Guard lock(mutex);
            handle = current;
        }
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        return error ? nullptr : connection;
    }

    std::shared_ptr<SslContext> onTlsInit(Handle /*handle*/) {
        auto context = std::make_shared<SslContext>(SslContext::tls_client);
        const boost::system::error_code error = initTlsContext(*context);
        if (error) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:158 config error {}", error.value());
            return nullptr;
        }
        return context;
    }

    // Runs after the library has named the URL's host for SNI and before the TLS handshake: the
    // certificate must be issued for `serverName`, which for a connection to a recorded address is
    // the original host name, not the address. Such a connection's opening request (built after
    // this) names the original host too, as the service routes by it.
    void onTcpPreInit(Handle handle, const std::string& serverName) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        if (error) {
            return;
        }
        const websocketpp::uri_ptr location = connection->get_uri();
        if (location && !serverName.empty() && location->get_host() != serverName) {
            connection->set_uri(std::make_shared<websocketpp::uri>(location->get_secure(),
                                                                   serverName, location->get_port(),
                                                                   location->get_resource()));
        }
        SSL* ssl = connection->get_socket().native_handle();
        if (!setServerNameIndication(ssl, serverName)) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:168 unable to set SNI");
        }
        if (!requireServerName(ssl, serverName)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:171 unable to require the server name {}",
                       escapeForLog(serverName));
            // Without the name check the handshake must not go on.
            boost::system::error_code ignored;
            connection->get_raw_socket().close(ignored);
        }
    }

    void onOpen(Handle handle) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        if (error) {
            return;
        }
        bool superseded = false;
        {
            Guard lock(mutex);
            superseded = !isCurrent(handle);
        }
        if (superseded) {
            // A later connect or a disconnect gave this connection up while it was opening.
            connection->close(websocketpp::close::status::normal, "agent reconnecting", error);
            return;
        }
        OMBREL_LOG('I', kLog, "{:02d} {:x}:594 connection established: {}",
                   escapeForLog(connection->get_response_header("Server")));
        recordPeerAddress(connection->get_uri()->get_host(), connection->get_remote_endpoint());
        OMBREL_LOG('T', kLog, "{:02d} {:x}:599 About to set m_Connected = true");
        {
            Guard lock(mutex);
            if (isCurrent(handle)) {
                opened = true;
                changed.notify_all();
                return;
            }
        }
        // Given up while it recorded its address (the connect that gave up on it found it not
        // yet open): it must not stay open beside the channel of the next connect.
        connection->close(websocketpp::close::status::normal, "agent reconnecting", error);
    }

    void recordPeerAddress(const std::string& host, const std::string& peer) {
        if (host.empty() || peer.empty()) {
            return;
        }
        static const std::regex kAddress(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
        static const std::regex kPeer(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):\d{1,5}$)");
        std::smatch match;
        if (std::regex_match(host, kAddress)) {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:86 {}", escapeForLog(host));
        } else if (std::regex_match(peer, match, kPeer)) {
            const Result written = gAddressRecord.record(statusFiles, host, match[1].str());
            if (!written.ok()) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:114 {}", escapeForLog(written.message));
            }
        } else {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:96 {}", escapeForLog(peer));
        }
    }

    void onClose(Handle handle) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        if (!error) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:648 connection closed: {}({}) {}",
                       connection->get_remote_close_code(),
                       websocketpp::close::status::get_string(connection->get_remote_close_code()),
                       escapeForLog(connection->get_remote_close_reason()));
        }
        Guard lock(mutex);
        if (isCurrent(handle)) {
            opened = false;
            closed = true;
            OMBREL_LOG('T', kLog, "{:02d} {:x}:661 Notifying All");
            changed.notify_all();
        }
    }

    void onFail(Handle handle) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        const bool refusedByProxy =
            !error &&
            connection->get_ec() == websocketpp::transport::asio::error::make_error_code(
                                        websocketpp::transport::asio::error::proxy_failed);
        if (!error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:695 [{}] '{}' {} [{}]",
                       escapeForLog(connection->get_response_header("Server")),
                       connection->get_ec().message(), int(connection->get_response_code()),
                       escapeForLog(connection->get_response_msg()));
        }
        Guard lock(mutex);
        if (isCurrent(handle)) {
            failed = true;
            closed = true;
            opened = false;
            proxyRefused = refusedByProxy;
            changed.notify_all();
        }
    }

    void onPongTimeout(Handle handle, const std::string& /*payload*/) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:672 timed out");
        Guard lock(mutex);
        if (isCurrent(handle)) {
            failed = true;
            changed.notify_all();
        }
    }

    void onMessage(Handle /*handle*/, MessagePtr message) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:548 ");
        const auto opcode = message->get_opcode();
        if (opcode == websocketpp::frame::opcode::binary) {
            const std::string& payload = message->get_payload();
            std::vector<char> bytes(payload.begin(), payload.end());
            size_t queued = 0;
            {
                // The lock is held only for queue and flag changes, so waiting for it is short:
                // a received message is never dropped for want of it.
                Guard lock(mutex);
                messages.push_back(std::move(bytes));
                queued = messages.size();
                changed.notify_all();
            }
            OMBREL_LOG('T', kLog, "{:02d} {:x}:564 {} [{}]", queued, hexText(payload));
        } else if (opcode == websocketpp::frame::opcode::text) {
            // Text frames come from the service unchecked: escaped and bounded, they cannot
            // make a log line of their own, and limited, as many as it sends cannot flush the log.
            OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:576 {}",
                               escapeForLog(message->get_payload()));
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:580 {}", static_cast<int>(opcode));  // other opcode
        }
    }

    // Makes a new connection the current one and starts it. 0, or 1 when it cannot be set up.
    int setupConnection(std::string_view url, const std::string& token,
                        const std::string& serverName) {
        const ProxySetting proxySetting = readProxySetting(paths, kProxyLines);

        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_connection(std::string(url), error);
        if (error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:278 {}", escapeForLog(error.message()));
            return kSetupFailed;
        }
        if (!connection) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:284 Connection Error");
            return kSetupFailed;
        }
        connection->append_header("Authorization", "Bearer " + token);
        if (!proxySetting.url.empty()) {
            UrlParts proxy;
            if (!splitProxyUrl(proxySetting, kProxyLines, proxy).ok()) {
                return kSetupFailed;
            }
            if (!proxy.hasCredentials) {
                connection->set_proxy(proxySetting.url, error);
            } else {
                // The credentials travel as Basic authorisation, never inside the proxy URL.
                connection->set_proxy(proxy.scheme + "://" + proxy.host + ":" + proxy.port, error);
                if (!error) {
                    connection->set_proxy_basic_auth(proxy.user, proxy.password, error);
                }
            }
            if (error) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:278 {}", escapeForLog(error.message()));
                return kSetupFailed;
            }
        }
        connection->set_tcp_pre_init_handler(
            [this, serverName](Handle handle) { onTcpPreInit(handle, serverName); });
        {
            Guard lock(mutex);
            current = connection->get_handle();
            opened = false;
            failed = false;
            closed = false;
            proxyRefused = false;
        }
        endpoint.connect(connection);
        OMBREL_LOG('I', kLog, "{:02d} {:x}:321 {}", escapeForLog(maskUrlCredentials(url)));
        return kOk;
    }

    int waitForOpen(std::chrono::milliseconds timeout) {
        Lock lock(mutex);
        if (!changed.wait_for(lock, timeout, [this] { return opened || failed || closed; })) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:334 Connection Error");
            return kTimeout;
        }
        if (failed) {
            return kFailed;
        }
        if (opened) {
            return kOk;
        }
        // Closed without a failure before this wait saw it open.
        OMBREL_LOG('E', kLog, "{:02d} {:x}:346 Connection Error");
        return kWokenEmpty;
    }

    // Closes the current connection when it is open and waits for the close; a connection still
    // opening is forgotten, and closed by onOpen should it open after all.
    int closeCurrent() {
        ConnectionPtr connection = currentConnection();
        bool wasOpened = false;
        {
            Guard lock(mutex);
            wasOpened = opened;
            if (!wasOpened) {
                current.reset();
                return kOk;
            }
        }
        websocketpp::lib::error_code error;
        if (!connection) {
            error = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
        } else {
            connection->close(websocketpp::close::status::normal, "agent disconnecting", error);
        }
        int result = kOk;
        if (error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:629 {}", escapeForLog(error.message()));
            result = kCloseFailed;
        } else {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:633 Closed websocket");
            Lock lock(mutex);
            OMBREL_LOG('T', kLog,
                       "{:02d} {:x}:612 Acquired lock to wait for timeout or OnClose to notify");
            if (changed.wait_for(lock, kCloseWait, [this] { return !opened; })) {
                OMBREL_LOG('T', kLog, "{:02d} {:x}:619 Done waiting for timeout");
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:616 Connection Error");
                result = kTimeout;
            }
        }
        Guard lock(mutex);
        opened = false;
        current.reset();
        return result;
    }
};

void WebSocketClient::setUserAgent(const std::string& userAgent) { setProcessUserAgent(userAgent); }

std::unique_ptr<WebSocketClient> WebSocketClient::create() {
    return std::make_unique<WebSocketClientImpl>(AgentPaths::instance(), Clock::system());
}

WebSocketClientImpl::WebSocketClientImpl(const AgentPaths& paths, const Clock& clock)
    : state_(std::make_unique<State>(paths, clock)) {
    State& state = *state_;
    Endpoint& endpoint = state.endpoint;
    endpoint.set_user_agent(processUserAgent());
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.set_access_channels(websocketpp::log::alevel::connect |
                                 websocketpp::log::alevel::disconnect |
                                 websocketpp::log::alevel::app);
    endpoint.set_error_channels(websocketpp::log::elevel::all);
    endpoint.get_alog().set_ostream(&state.accessStream);
    endpoint.get_elog().set_ostream(&state.errorStream);

    endpoint.init_asio();
    endpoint.start_perpetual();

    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    endpoint.set_open_handler(websocketpp::lib::bind(&State::onOpen, &state, _1));
    endpoint.set_close_handler(websocketpp::lib::bind(&State::onClose, &state, _1));
    endpoint.set_fail_handler(websocketpp::lib::bind(&State::onFail, &state, _1));
    endpoint.set_pong_timeout_handler(
        websocketpp::lib::bind(&State::onPongTimeout, &state, _1, _2));
    endpoint.set_message_handler(websocketpp::lib::bind(&State::onMessage, &state, _1, _2));
    endpoint.set_tls_init_handler(websocketpp::lib::bind(&State::onTlsInit, &state, _1));

    state.network = std::thread([&endpoint] { endpoint.run(); });
}

WebSocketClientImpl::~WebSocketClientImpl() { shutdown(); }

int WebSocketClientImpl::connect(std::string_view url, const std::string& token,
                                 std::chrono::milliseconds timeout) {
    State& state = *state_;
    {
        Guard lock(state.mutex);
        OMBREL_LOG('T', kLog, "{:02d} {:x}:362 Connection state: {}", state.opened);
    }
    // One channel at a time: whatever an earlier connect opened goes first.
    (void)state.closeCurrent();

    websocketpp::uri_ptr location;
    try {
        location = std::make_shared<websocketpp::uri>(std::string(url));
    } catch (const std::exception&) {
        location.reset();
    }
    const std::string host = location && location->get_valid() ? location->get_host() : "";

    int result = state.setupConnection(url, token, host);
    if (result != kOk) {
        return result;
    }
    result = state.waitForOpen(timeout);
    if (result == kOk) {
        return kOk;
    }
    {
        // The recorded address would go through the same proxy and meet the same refusal.
        Guard lock(state.mutex);
        if (state.proxyRefused) {
            return result;
        }
    }

    const std::optional<std::string> recordedAddress =
        gAddressRecord.fallbackAddress(state.statusFiles, host, kFallbackLines);
    if (!recordedAddress) {
        return result;
    }
    const std::string resource =
        location->get_resource().empty() ? std::string("/") : location->get_resource();
    const websocketpp::uri fallback(location->get_secure(), *recordedAddress, location->get_port(),
                                    resource);
    // The first attempt may still be opening; it must not become a second channel.
    (void)state.closeCurrent();
    result = state.setupConnection(fallback.str(), token, host);
    if (result == kOk) {
        result = state.waitForOpen(timeout);
    }
    return result;
}

int WebSocketClientImpl::read(std::chrono::milliseconds timeout, std::vector<char>& message) {
    State& state = *state_;
    Lock lock(state.mutex, std::defer_lock);
    if (!lock.try_lock_for(kQueueLockWait)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:462 Read State Error");
        return kQueueBusy;
    }
    const auto pop = [&state, &message] {
        message = std::move(state.messages.front());
        state.messages.pop_front();
        OMBREL_LOG('T', kLog, "{:02d} {:x}:476 Read {} [{}]", state.messages.size(),
                   hexText(std::string(message.begin(), message.end())));
        return kOk;
    };
    // A failure is reported by exactly one read, whether it came before or during the wait.
    const auto consumeFailure = [&state] {
        state.failed = false;
        return kFailed;
    };
    if (!state.messages.empty()) {
        return pop();
    }
    if (!state.opened) {
        return kNotConnected;
    }
    if (state.failed) {
        return consumeFailure();
    }
    const bool woken = state.changed.wait_for(lock, timeout, [&state] {
        return !state.messages.empty() || state.failed || !state.opened;
    });
    if (!woken) {
        return kTimeout;
    }
    if (!state.messages.empty()) {
        return pop();
    }
    if (state.failed) {
        return consumeFailure();
    }
    if (state.closed) {
        return kNothing;
    }
    // Neither a message, a failure nor a close: the connection was given up under the reader.
    OMBREL_LOG('E', kLog, "{:02d} {:x}:531 Invalid State");
    return kWokenEmpty;
}

int WebSocketClientImpl::write(const char* data, size_t length) {
    State& state = *state_;
    {
        Guard lock(state.mutex);
        if (!state.opened) {
            return kNotConnected;
        }
    }
    if (length == 0) {
        return kNothing;
    }
    ConnectionPtr connection = state.currentConnection();
    websocketpp::lib::error_code error;
    if (!connection) {
        error = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
    } else {
        error = connection->send(data, length, websocketpp::frame::opcode::binary);
    }
    if (error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:444 write failed {}", escapeForLog(error.message()));
        return kSendRefused;
    }
    return kOk;
}

bool WebSocketClientImpl::isConnected() {
    State& state = *state_;
    const int64_t now = state.clock.monotonicNs();
    const int64_t lastPing = state.lastPingNs.load();
    {
        Guard lock(state.mutex);
        if (state.failed) {
            return false;
        }
        if (state.opened && now - lastPing < kPingIntervalNs) {
            return true;
        }
    }
    ConnectionPtr connection = state.currentConnection();
    if (!connection || connection->get_state() != websocketpp::session::state::open) {
        return false;
    }
    if (now - lastPing >= kPingIntervalNs) {
        websocketpp::lib::error_code error;
        connection->ping("", error);
        if (error) {
            return false;
        }
        state.lastPingNs.store(now);
    }
    return true;
}

int WebSocketClientImpl::disconnect() {
    State& state = *state_;
    bool wasOpened = false;
    {
        Guard lock(state.mutex);
        wasOpened = state.opened;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:400 Disconnecting {}", wasOpened);
    if (!wasOpened) {
        // A connection still opening is forgotten; it is closed should it open after all.
        (void)state.closeCurrent();
        return kOk;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:407 ");
    const int result = state.closeCurrent();
    OMBREL_LOG('T', kLog, "{:02d} {:x}:410 ");
    if (result != kOk) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:415 during Disconnect");
        return kCloseFailed;
    }
    return kOk;
}

void WebSocketClientImpl::shutdown() {
    State& state = *state_;
    if (state.shutDown) {
        return;
    }
    state.shutDown = true;
    OMBREL_LOG('D', kLog, "{:02d} {:x}:222 ");
    (void)disconnect();
    state.endpoint.stop_perpetual();
    state.endpoint.stop();
    OMBREL_LOG('D', kLog, "{:02d} {:x}:227 ");
    if (state.network.joinable()) {
        state.network.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:234 ");
}

}  // namespace Agent::Comms
