/*
 * Runs a TLS WebSocket server on the loopback address that accepts the channel, checks each binary
 * bundle frame, records events in the shared ServiceState and can answer with acknowledgements.
 * The handlers bound in start() run on the one network thread that runs the server's event loop,
 * while sendBinary, sendText, close and drop are called from other threads and aim at the newest
 * open connection. Impl's mutex ties each connection handle to its ServiceState index, so that
 * close and ping records name the right channel. start() must succeed before anything is sent; the
 * destructor stops the loop and joins the thread.
 */
#include "tools/test_service/channel_server.h"

#include <filesystem>
#include <fstream>

#include <zlib.h>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <mutex>
#include <thread>

#include "pipeline/bundle/bundle_reader.h"
#include "schemas/frame_prefix.h"
#include "server/server.pb.h"
#include "telemetry/telemetry.pb.h"

namespace TestService {

namespace {

// The library's TLS server settings, except the wait for the client's TLS close alert: the
// library's server does not notice that alert while it shuts TLS down and waits out the whole
// time (5 s by default) before its close handler runs, even after a clean close.
struct ChannelConfig : public websocketpp::config::asio_tls {
    // type names this derived config so that the library's templates use it rather than the base.
    typedef ChannelConfig type;
    typedef websocketpp::config::asio_tls base;

    struct transport_config : public base::transport_config {
        // Cuts the TLS shutdown wait to 100 ms; the library reads this value in milliseconds.
        static const long timeout_socket_shutdown = 100;
    };

    // Rebinding transport_type is what carries the shorter timeout into the endpoint the server is
    // built on.
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<ChannelConfig>;
using Handle = websocketpp::connection_hdl;
using SslContext = boost::asio::ssl::context;

// A service frame: the prefix for `type` and the message bytes.
std::string serviceFrame(uint16_t type, const std::string& body) {
    // For a 10-byte body the prefix carries length 10 and the given type, and the 10 bytes follow
    // it.
    const auto prefix = FramePrefix::make(static_cast<uint32_t>(body.size()), type);
    return std::string(prefix.begin(), prefix.end()) + body;
}

// Stores the bundle bytes of a valid frame as <dir>/<arrival number>-seq<seqnum>.dat, for
// ombrel-bundle-dump. Arrival numbers go on after those of the files already there, so that a
// restarted service adds to what it kept before. Called on the network thread only.
void keepBundle(const std::string& message, uint64_t seqnum, const std::string& directory) {
    // The static is set once, on the first kept bundle, from the count of .dat files already in
    // the directory; later calls only increment it. With 3 files kept before a restart, the next
    // one is named 4-seq<n>.dat.
    static unsigned arrivals = [&directory] {
        unsigned kept = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            kept += it->path().extension() == ".dat" ? 1 : 0;
        }
        return kept;
    }();
    // The caller passes only frames that checked out, so the prefix and the substr past the header
    // are in range.
    const FramePrefix prefix = FramePrefix::parse(reinterpret_cast<const uint8_t*>(message.data()));
    std::filesystem::create_directories(directory);
    const std::string name =
        directory + "/" + std::to_string(++arrivals) + "-seq" + std::to_string(seqnum) + ".dat";
    // Written whole before it gets its name: the service may be killed at any moment.
    std::ofstream(name + ".part", std::ios::binary)
        << message.substr(FramePrefix::kSize + prefix.length);
    std::error_code error;
    // A rename within one directory swaps the name in atomically, so a reader never sees a
    // half-written .dat; when it fails the .part file stays.
    std::filesystem::rename(name + ".part", name, error);
}

}  // namespace

// Checks in order: the prefix fits, its fields, the header parses, the CRC-32 of the rest matches
// the header, the bundle decodes and the item count matches. The first failure sets error and
// returns, and valid is set only at the end. seqnum and count are filled once the header parses,
// so records and acknowledgements of later failures carry the seqnum.
FrameRecord checkBundleFrame(const std::string& message) {
    FrameRecord record;
    record.size = message.size();
    if (message.size() < FramePrefix::kSize) {
        record.error = "shorter than a prefix";
        return record;
    }
    const FramePrefix prefix = FramePrefix::parse(reinterpret_cast<const uint8_t*>(message.data()));
    if (prefix.version != FramePrefix::kVersion || prefix.flags != 0 ||
        prefix.type != telem::AgentMessages::BundleHeader ||
        prefix.length > message.size() - FramePrefix::kSize) {
        record.error = "bad prefix";
        return record;
    }
    telem::AgentBundleHeader header;
    if (!header.ParseFromArray(message.data() + FramePrefix::kSize,
                               static_cast<int>(prefix.length))) {
        record.error = "bad bundle header";
        return record;
    }
    record.seqnum = header.seqnum();
    record.count = header.telemetry_count();
    // The bundle is what follows the header: a message of N bytes leaves N - kSize - length bytes.
    const std::string_view bundle =
        std::string_view(message).substr(FramePrefix::kSize + prefix.length);
    // crc32 started from 0 is zlib's standard CRC-32 over the bundle bytes.
    const uint32_t checksum = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bundle.data()), static_cast<uInt>(bundle.size())));
    if (checksum != header.next_frame_checksum()) {
        record.error = "checksum mismatch";
        return record;
    }
    BundleContents contents;
    const Result decoded = BundleReader::decode(bundle, contents);
    // items is filled even when decoding fails, so the record shows whatever items the decoder
    // left.
    record.items = static_cast<uint32_t>(contents.items.size());
    if (!decoded.ok()) {
        record.error = "bundle does not decode: " + decoded.message;
        return record;
    }
    if (record.items != record.count) {
        record.error = "item count differs from the header";
        return record;
    }
    record.valid = true;
    return record;
}

// Holds the server, its network thread and the per-connection bookkeeping; pki is a copy the TLS
// handler reads for each new connection.
struct ChannelServer::Impl {
    Impl(ServiceState& serviceState, const PkiFiles& files) : state(serviceState), pki(files) {}

    ServiceState& state;
    PkiFiles pki;
    Server server;
    std::thread network;
    // The port actually bound, which differs from the requested one when start is given 0.
    uint16_t boundPort = 0;

    std::mutex mutex;  // guards newest, newestIndex and indexes
    Handle newest;
    // owner_less orders the weak handles by their control block, so a key can still be found and
    // erased after its connection is gone.
    std::map<Handle, size_t, std::owner_less<Handle>> indexes;

    std::shared_ptr<SslContext> onTlsInit(Handle) {
        // A fresh context per connection reads the certificate chain and the key from disk each
        // time.
        auto context = std::make_shared<SslContext>(SslContext::tls_server);
        context->use_certificate_chain_file(pki.serverCertificate);
        context->use_private_key_file(pki.serverKey, SslContext::pem);
        return context;
    }

    bool onValidate(Handle handle) {
        Server::connection_ptr connection = server.get_con_from_hdl(handle);
        // Only an exact "Bearer <accessToken>" header passes; anything else is refused with 401
        // before the WebSocket upgrade.
        const std::string expected = "Bearer " + state.config().accessToken;
        if (connection->get_request_header("Authorization") != expected) {
            connection->set_status(websocketpp::http::status_code::unauthorized);
            return false;
        }
        return true;
    }

    void onOpen(Handle handle) {
        Server::connection_ptr connection = server.get_con_from_hdl(handle);
        ChannelRecord record;
        record.target = connection->get_resource();
        record.authorization = connection->get_request_header("Authorization");
        record.userAgent = connection->get_request_header("User-Agent");
        record.host = connection->get_request_header("Host");
        record.remote = connection->get_remote_endpoint();
        // The record wakes whoever waits for an open channel, who may send at once: the handle
        // must be the newest before then, so both happen under the lock that sending takes.
        std::lock_guard<std::mutex> lock(mutex);
        const size_t index = state.recordChannelOpen(std::move(record));
        newest = handle;
        indexes[handle] = index;
    }

    void onClose(Handle handle) {
        // SIZE_MAX stands for a connection never recorded as open; onClose is also the fail
        // handler, so a connection refused at validation arrives here unknown.
        size_t index = SIZE_MAX;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = indexes.find(handle);
            if (found != indexes.end()) {
                index = found->second;
                // Erasing the handle makes newestOpen return an empty handle once the newest
                // connection has closed.
                indexes.erase(found);
            }
        }
        websocketpp::lib::error_code error;
        // The error overload avoids a throw when the connection object is already gone; close code
        // 0 and an empty reason are recorded then.
        const Server::connection_ptr connection = server.get_con_from_hdl(handle, error);
        state.recordChannelClosed(index, error ? 0 : connection->get_remote_close_code(),
                                  error ? std::string() : connection->get_remote_close_reason());
    }

    bool onPing(Handle handle, std::string) {
        size_t index = SIZE_MAX;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = indexes.find(handle);
            if (found != indexes.end()) {
                index = found->second;
            }
        }
        state.recordChannelPing(index);
        // False tells the library not to answer the ping with a pong, as the service state
        // decides.
        return state.answeringPings();
    }

    void onMessage(Handle handle, Server::message_ptr message) {
        // Text messages are recorded as errors and never checked or acknowledged.
        if (message->get_opcode() != websocketpp::frame::opcode::binary) {
            FrameRecord record;
            record.error = "text message";
            record.size = message->get_payload().size();
            state.recordFrame(std::move(record));
            return;
        }
        // With checking off, binary frames are only recorded with their size, and no
        // acknowledgement is sent.
        if (!state.checking()) {
            FrameRecord counted;
            counted.error = "unchecked";
            counted.size = message->get_payload().size();
            state.recordFrame(std::move(counted));
            return;
        }
        FrameRecord record = checkBundleFrame(message->get_payload());
        if (record.valid && !state.config().keepBundles.empty()) {
            keepBundle(message->get_payload(), record.seqnum, state.config().keepBundles);
        }
        // Copied out because the record is moved into the state on the next line.
        const bool valid = record.valid;
        const uint64_t seqnum = record.seqnum;
        const std::string error = record.error;
        state.recordFrame(std::move(record));
        if (!state.acknowledging()) {
            return;
        }
        Schema::Server::BundleAck ack;
        ack.set_seqnum(seqnum);
        if (!valid) {
            // Prefix errors map to MsgPrefixParseErr, a header that does not parse to
            // BundleHeaderParseErr, and checksum, decoding or count errors to InternalServerErr; a
            // valid frame gets an ack carrying only its seqnum.
            ack.set_errcode(error == "bad prefix" || error == "shorter than a prefix"
                                ? Schema::Server::BundleAck::MsgPrefixParseErr
                            : error == "bad bundle header"
                                ? Schema::Server::BundleAck::BundleHeaderParseErr
                                : Schema::Server::BundleAck::InternalServerErr);
            ack.set_msg(error);
        }
        websocketpp::lib::error_code ignored;
        // Runs on the network thread; a failure, as on a connection already closing, is ignored.
        server.send(
            handle,
            serviceFrame(Schema::Server::ServerMessages::BundleAck, ack.SerializeAsString()),
            websocketpp::frame::opcode::binary, ignored);
    }

    Handle newestOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty handle comes back when no connection has opened or the newest one has closed;
        // sending or closing with it then fails with an error.
        return indexes.count(newest) != 0 ? newest : Handle();
    }

    bool sendToNewest(const std::string& payload, websocketpp::frame::opcode::value opcode,
                      std::string& error) {
        websocketpp::lib::error_code failure;
        server.send(newestOpen(), payload, opcode, failure);
        if (failure) {
            error = failure.message();
            return false;
        }
        return true;
    }
};

ChannelServer::ChannelServer(ServiceState& state, const PkiFiles& pki)
    : impl_(std::make_unique<Impl>(state, pki)) {}

ChannelServer::~ChannelServer() {
    // stop() ends the event loop so that run() returns on the network thread and the join does not
    // block; when start never got that far there is no thread to join.
    impl_->server.stop();
    if (impl_->network.joinable()) {
        impl_->network.join();
    }
}

bool ChannelServer::start(uint16_t port, std::string& error) {
    Server& server = impl_->server;
    // Clearing every channel silences the library's own logging.
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    Impl* impl = impl_.get();
    server.set_tls_init_handler(websocketpp::lib::bind(&Impl::onTlsInit, impl, _1));
    server.set_validate_handler(websocketpp::lib::bind(&Impl::onValidate, impl, _1));
    server.set_open_handler(websocketpp::lib::bind(&Impl::onOpen, impl, _1));
    server.set_close_handler(websocketpp::lib::bind(&Impl::onClose, impl, _1));
    // The fail handler reuses onClose, so a failed handshake, a 401 included, is recorded as a
    // close with index SIZE_MAX.
    server.set_fail_handler(websocketpp::lib::bind(&Impl::onClose, impl, _1));
    server.set_ping_handler(websocketpp::lib::bind(&Impl::onPing, impl, _1, _2));
    server.set_message_handler(websocketpp::lib::bind(&Impl::onMessage, impl, _1, _2));
    websocketpp::lib::error_code failure;
    server.init_asio(failure);
    if (!failure) {
        // Reusing the address lets a restarted service bind its old port while sockets of the
        // killed one still linger.
        server.set_reuse_addr(true);
        server.listen(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
            failure);
    }
    if (!failure) {
        server.start_accept(failure);
    }
    if (failure) {
        error = "channel listener: " + failure.message();
        return false;
    }
    websocketpp::lib::asio::error_code endpointError;
    // With port 0 this reads the port the kernel chose.
    impl_->boundPort = server.get_local_endpoint(endpointError).port();
    // The thread captures the server by reference; the server lives in impl_, which the destructor
    // keeps alive until the join.
    impl_->network = std::thread([&server] { server.run(); });
    return true;
}

uint16_t ChannelServer::port() const { return impl_->boundPort; }

bool ChannelServer::sendBinary(const std::string& bytes, std::string& error) {
    return impl_->sendToNewest(bytes, websocketpp::frame::opcode::binary, error);
}

bool ChannelServer::sendText(const std::string& text, std::string& error) {
    return impl_->sendToNewest(text, websocketpp::frame::opcode::text, error);
}

// Sends a close frame with the given code and reason to the newest open connection.
bool ChannelServer::close(uint16_t code, const std::string& reason, std::string& error) {
    const Handle handle = impl_->newestOpen();
    websocketpp::lib::error_code failure;
    impl_->server.close(handle, code, reason, failure);
    if (failure) {
        error = failure.message();
        return false;
    }
    return true;
}

bool ChannelServer::drop(std::string& error) {
    const Handle handle = impl_->newestOpen();
    websocketpp::lib::error_code failure;
    Server::connection_ptr connection = impl_->server.get_con_from_hdl(handle, failure);
    if (failure) {
        error = failure.message();
        return false;
    }
    // On the network thread, which owns the socket; a zero linger makes the close a reset.
    impl_->server.get_io_service().post([connection] {
        boost::system::error_code ignored;
        auto& socket = connection->get_raw_socket();
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    });
    // True means the reset was queued, not that it has already happened.
    return true;
}

}  // namespace TestService
