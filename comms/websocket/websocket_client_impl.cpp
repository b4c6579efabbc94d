#include "comms/websocket/websocket_client_impl.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "comms/tls/tls_context.h"
#include "core/text/credential_text.h"
#include "shared/string_utils.h"
#include "comms/url/proxy_setting.h"
#include "comms/url/url_parts.h"
#include "core/logging/log.h"
#include "core/status/status_file.h"
#include "shared/clock_utils.h"
#include "shared/clock.h"

namespace Agent::Comms {

namespace {

using Endpoint = websocketpp::client<websocketpp::config::asio_tls_client>;
using ConnectionPtr = Endpoint::connection_ptr;
using MessagePtr = Endpoint::message_ptr;
using Handle = websocketpp::connection_hdl;
using SslContext = boost::asio::ssl::context;

constexpr LogSite kLog{LogComponent::WebSocket, 0x1361c};
constexpr LogSite kProxyLog{LogComponent::Http, 0x1361c};

constexpr const char* kResolvedAddressesFile = ".resolved_addresses_websock";
constexpr int64_t kPingIntervalNs = 11 * kNsPerSecond;
constexpr int64_t kNeverPinged = std::numeric_limits<int64_t>::min() / 2;
constexpr std::chrono::seconds kCloseWait{10};

std::mutex gUserAgentMutex;  // guards gUserAgent
std::string gUserAgent;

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
            OMBREL_LOG('D', kLog, "{:02d} {:x}:65 {}",
                       std::string_view(text).substr(start, end - start));
        }
        str("");
        return 0;
    }
};

std::string hexText(const std::string& bytes) { return websocketpp::utility::to_hex(bytes); }

}  // namespace

struct WebSocketClientImpl::State {
    // The log bridges outlive the endpoint that writes into them.
    WebsockppLogWriter accessWriter;
    WebsockppLogWriter errorWriter;
    std::ostream accessStream{&accessWriter};
    std::ostream errorStream{&errorWriter};

    Endpoint endpoint;
    std::thread network;
    bool shutDown = false;  // touched by the owner's thread only

    std::mutex mutex;  // guards everything below; handlers hold it only to change flags and queue
    std::condition_variable changed;
    Handle current;       // the connection of the last set-up; others are superseded
    bool opened = false;  // current connection opened (and not closed since)
    bool failed = false;  // current connection failed, or a ping got no pong
    bool closed = false;  // current connection closed or failed after it was set up
    std::deque<std::vector<char>> messages;

    std::atomic<int64_t> lastPingNs{kNeverPinged};

    // The last host and address written to the resolved-address file; network thread only.
    std::string lastHost;
    std::string lastAddress;

    bool isCurrent(const Handle& handle) { return sameHandle(handle, current); }

    ConnectionPtr currentConnection() {
        Handle handle;
        {
            std::lock_guard<std::mutex> lock(mutex);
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
    // the original host name, not the address.
    void onTcpPreInit(Handle handle, const std::string& serverName) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        if (error) {
            return;
        }
        SSL* ssl = connection->get_socket().native_handle();
        if (!setServerNameIndication(ssl, serverName)) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:168 unable to set SNI");
        }
        if (!requireServerName(ssl, serverName)) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:171 unable to require the server name {}",
                       serverName);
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
            std::lock_guard<std::mutex> lock(mutex);
            superseded = !isCurrent(handle);
        }
        if (superseded) {
            // A later connect or a disconnect gave this connection up while it was opening.
            connection->close(websocketpp::close::status::normal, "agent reconnecting", error);
            return;
        }
        OMBREL_LOG('I', kLog, "{:02d} {:x}:594 connection established: {}",
                   connection->get_response_header("Server"));
        recordPeerAddress(connection->get_uri()->get_host(), connection->get_remote_endpoint());
        OMBREL_LOG('T', kLog, "{:02d} {:x}:599 About to set m_Connected = true");
        std::lock_guard<std::mutex> lock(mutex);
        if (isCurrent(handle)) {
            opened = true;
            changed.notify_all();
        }
    }

    void recordPeerAddress(const std::string& host, const std::string& peer) {
        if (host.empty() || peer.empty()) {
            return;
        }
        static const std::regex kAddress(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
        static const std::regex kPeer(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):\d{1,5}$)");
        std::smatch match;
        if (std::regex_match(host, kAddress)) {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:86 {}", host);
        } else if (std::regex_match(peer, match, kPeer)) {
            const std::string address = match[1].str();
            if (address == lastAddress && host == lastHost) {
                return;
            }
            lastHost = host;
            lastAddress = address;
            const Result written = writeResolvedAddresses(kResolvedAddressesFile, host, address);
            if (!written.ok()) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:114 {}", written.message);
            }
        } else {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:96 {}", peer);
        }
    }

    void onClose(Handle handle) {
        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_con_from_hdl(handle, error);
        if (!error) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:648 connection closed: {}({}) {}",
                       connection->get_remote_close_code(),
                       websocketpp::close::status::get_string(connection->get_remote_close_code()),
                       connection->get_remote_close_reason());
        }
        std::lock_guard<std::mutex> lock(mutex);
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
        if (!error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:695 [{}] '{}' {} [{}]",
                       connection->get_response_header("Server"), connection->get_ec().message(),
                       int(connection->get_response_code()), connection->get_response_msg());
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (isCurrent(handle)) {
            failed = true;
            closed = true;
            opened = false;
            changed.notify_all();
        }
    }

    void onPongTimeout(Handle handle, const std::string& /*payload*/) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:672 timed out");
        std::lock_guard<std::mutex> lock(mutex);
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
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(std::move(bytes));
                queued = messages.size();
                changed.notify_all();
            }
            OMBREL_LOG('T', kLog, "{:02d} {:x}:564 {} [{}]", queued, hexText(payload));
        } else if (opcode == websocketpp::frame::opcode::text) {
            // Text frames come from the service unchecked: escaped and bounded, they cannot
            // make a log line of their own.
            OMBREL_LOG('W', kLog, "{:02d} {:x}:576 {}", escapeForLog(message->get_payload()));
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:580 {}", static_cast<int>(opcode));
        }
    }

    // Makes a new connection the current one and starts it. 0, or 1 when it cannot be set up.
    int setupConnection(std::string_view url, const std::string& token,
                        const std::string& serverName) {
        const ProxySetting proxySetting = proxySettingFromEnvironment();
        if (proxySetting.wanted && proxySetting.url.empty()) {
            OMBREL_LOG('E', kProxyLog, "{:02d} {:x}:269 Proxy config is empty. Ignoring");
        } else if (proxySetting.wanted) {
            OMBREL_LOG('D', kProxyLog, "{:02d} {:x}:264 {}", maskUrlCredentials(proxySetting.url));
        }

        websocketpp::lib::error_code error;
        ConnectionPtr connection = endpoint.get_connection(std::string(url), error);
        if (error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:278 {}", error.message());
            return kSetupFailed;
        }
        if (!connection) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:284 Connection Error");
            return kSetupFailed;
        }
        connection->append_header("Authorization", "Bearer " + token);
        if (!proxySetting.url.empty()) {
            UrlParts proxy;
            if (!parseUrl(proxySetting.url, proxy).ok()) {
                OMBREL_LOG('E', kProxyLog, "{:02d} {:x}:299 Invalid URL in proxy env variable");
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
                OMBREL_LOG('E', kLog, "{:02d} {:x}:278 {}", error.message());
                return kSetupFailed;
            }
        }
        connection->set_tcp_pre_init_handler(
            [this, serverName](Handle handle) { onTcpPreInit(handle, serverName); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = connection->get_handle();
            opened = false;
            failed = false;
            closed = false;
        }
        endpoint.connect(connection);
        OMBREL_LOG('I', kLog, "{:02d} {:x}:321 {}", maskUrlCredentials(url));
        return kOk;
    }

    int waitForOpen(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [this] { return opened || failed || closed; })) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:334 Connection Error");
            return kTimeout;
        }
        if (opened) {
            return kOk;
        }
        return kFailed;
    }

    // Closes the current connection when it is open and waits for the close; a connection still
    // opening is forgotten, and closed by onOpen should it open after all.
    int closeCurrent() {
        ConnectionPtr connection = currentConnection();
        bool wasOpened = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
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
            OMBREL_LOG('E', kLog, "{:02d} {:x}:629 {}", error.message());
            result = kCloseFailed;
        } else {
            OMBREL_LOG('T', kLog, "{:02d} {:x}:633 Closed websocket");
            std::unique_lock<std::mutex> lock(mutex);
            OMBREL_LOG('T', kLog,
                       "{:02d} {:x}:612 Acquired lock to wait for timeout or OnClose to notify");
            if (changed.wait_for(lock, kCloseWait, [this] { return !opened; })) {
                OMBREL_LOG('T', kLog, "{:02d} {:x}:619 Done waiting for timeout");
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:616 Connection Error");
                result = kTimeout;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        opened = false;
        current.reset();
        return result;
    }
};

void WebSocketClient::setUserAgent(const std::string& userAgent) {
    std::lock_guard<std::mutex> lock(gUserAgentMutex);
    gUserAgent = userAgent;
}

std::unique_ptr<WebSocketClient> WebSocketClient::create() {
    return std::make_unique<WebSocketClientImpl>();
}

WebSocketClientImpl::WebSocketClientImpl() : state_(std::make_unique<State>()) {
    State& state = *state_;
    Endpoint& endpoint = state.endpoint;
    {
        std::lock_guard<std::mutex> lock(gUserAgentMutex);
        endpoint.set_user_agent(gUserAgent);
    }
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
        std::lock_guard<std::mutex> lock(state.mutex);
        OMBREL_LOG('T', kLog, "{:02d} {:x}:362 Connection state: {}", state.opened);
    }
    // One channel at a time: whatever an earlier connect opened goes first.
    state.closeCurrent();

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

    std::string recordedHost;
    std::string recordedAddress;
    const Result read =
        readResolvedAddresses(kResolvedAddressesFile, recordedHost, recordedAddress);
    if (!read.ok()) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:126 {} {}", read.code, read.message);
        return result;
    }
    if (recordedHost != host || host.empty()) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:135 {} {}", host, recordedHost);
        return result;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:139 host={}, ip={}", recordedHost, recordedAddress);
    const std::string resource =
        location->get_resource().empty() ? std::string("/") : location->get_resource();
    const websocketpp::uri fallback(location->get_secure(), recordedAddress, location->get_port(),
                                    resource);
    // The first attempt may still be opening; it must not become a second channel.
    state.closeCurrent();
    result = state.setupConnection(fallback.str(), token, host);
    if (result == kOk) {
        result = state.waitForOpen(timeout);
    }
    return result;
}

int WebSocketClientImpl::read(std::chrono::milliseconds timeout, std::vector<char>& message) {
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto pop = [&state, &message] {
        message = std::move(state.messages.front());
        state.messages.pop_front();
        OMBREL_LOG('T', kLog, "{:02d} {:x}:476 Read {} [{}]", state.messages.size(),
                   hexText(std::string(message.begin(), message.end())));
        return kOk;
    };
    if (!state.messages.empty()) {
        return pop();
    }
    if (!state.opened) {
        return kNotConnected;
    }
    if (state.failed) {
        state.failed = false;
        return kFailed;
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
        return kFailed;
    }
    return kNothing;
}

int WebSocketClientImpl::write(const char* data, size_t length) {
    State& state = *state_;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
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
        OMBREL_LOG('E', kLog, "{:02d} {:x}:444 write failed {}", error.message());
        return kSendRefused;
    }
    return kOk;
}

bool WebSocketClientImpl::isConnected() {
    State& state = *state_;
    const int64_t now = clockNowNs(CLOCK_MONOTONIC);
    const int64_t lastPing = state.lastPingNs.load();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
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
        std::lock_guard<std::mutex> lock(state.mutex);
        wasOpened = state.opened;
    }
    OMBREL_LOG('T', kLog, "{:02d} {:x}:400 Disconnecting {}", wasOpened);
    if (!wasOpened) {
        // A connection still opening is forgotten; it is closed should it open after all.
        state.closeCurrent();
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
