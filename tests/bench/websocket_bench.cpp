// Frames per second and bytes per second through the agent's WebSocket client over TLS on
// loopback, beside a plain TLS socket that sends the same bytes, for three message sizes (a small
// bundle, a typical one, the 1 MiB bundle limit). The WebSocket side ends at the test service's
// channel (counting only); the TLS side at a socket that reads and counts. Each figure is timed
// from the first write until the receiver has counted everything; min and median of several runs.

#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/tls/tls_context.h"
#include "comms/websocket_client.h"
#include "core/paths/agent_paths.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/temp_dir.h"
#include "tools/test_service/channel_server.h"
#include "tools/test_service/service_state.h"
#include "tools/test_service/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Five runs per transport and workload; median() then takes the third fastest of the five.
constexpr int kRuns = 5;

// One benchmark case: items and textBytes size the bundle that both transports send, and frames is
// how many times that same message is written in each run.
struct Workload {
    const char* name;
    size_t items;      // log items per bundle
    size_t textBytes;  // text per item
    size_t frames;
};

// A TLS server that reads until it has `expected` bytes on one connection, then reports.
class TlsSink {
public:
    explicit TlsSink(const TestService::PkiFiles& pki) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain_file(pki.serverCertificate);
        context_.use_private_key_file(pki.serverKey, ssl::context::pem);
        acceptor_ = std::make_unique<tcp::acceptor>(
            io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }

    uint16_t port() const { return acceptor_->local_endpoint().port(); }

    // Accepts one connection on a thread and reads `expected` bytes from it.
    void expect(size_t expected) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = false;
        }
        // The thread accepts a single connection, so each expect() serves exactly one client
        // connection; the loop ends once `expected` bytes are counted or a read fails, and done_
        // is set in both cases so wait() returns.
        worker_ = std::thread([this, expected] {
            ssl::stream<tcp::socket> stream(io_, context_);
            acceptor_->accept(stream.next_layer());
            stream.handshake(ssl::stream_base::server);
            // A 256 KiB (1 << 18) buffer; the bytes are only counted, never inspected.
            std::vector<char> buffer(1 << 18);
            size_t total = 0;
            boost::system::error_code error;
            while (total < expected && !error) {
                total += stream.read_some(asio::buffer(buffer), error);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            finished_.notify_all();
            stream.next_layer().close(error);
        });
    }

    // Must follow every expect() before the next one: expect() assigns worker_, and assigning to a
    // thread that is still joinable calls std::terminate.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return done_; });
        lock.unlock();
        worker_.join();
    }

private:
    asio::io_context io_;
    ssl::context context_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::thread worker_;
    std::mutex mutex_;  // guards done_
    std::condition_variable finished_;
    bool done_ = false;
};

// The connect and handshake happen before the clock starts, so only the writes are timed; the time
// ends when the sink has counted every byte, so data still in flight when the last write returns
// is included.
double plainTlsSeconds(TlsSink& sink, const std::string& message, size_t frames) {
    sink.expect(message.size() * frames);
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    // A nonzero result means the context could not be set up.
    if (Agent::Comms::initTlsContext(context)) {
        std::fprintf(stderr, "TLS context failed\n");
        std::exit(1);
    }
    ssl::stream<tcp::socket> stream(io, context);
    if (!Agent::Comms::requireServerName(stream.native_handle(), "127.0.0.1")) {
        std::exit(1);
    }
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
    stream.handshake(ssl::stream_base::client);
    // Starting here, after the handshake, keeps connection setup out of the throughput figure, as
    // webSocketSeconds does.
    const auto start = Clock::now();
    for (size_t i = 0; i < frames; ++i) {
        asio::write(stream, asio::buffer(message));
    }
    sink.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    return seconds;
}

// `received` carries the channel's running frame total across calls, because the wait is for that
// total plus this run's frames: after one small-bundle run it is 20000, so the next run waits for
// 40000.
double webSocketSeconds(TestService::ServiceState& state, uint16_t port, const std::string& message,
                        size_t frames, size_t& received) {
    auto client = Agent::Comms::WebSocketClient::create();
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/channel";
    if (client->connect(url, state.config().accessToken, std::chrono::seconds(10)) != 0) {
        std::fprintf(stderr, "WebSocket connect failed\n");
        std::exit(1);
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < frames; ++i) {
        if (client->write(message.data(), message.size()) != 0) {
            std::fprintf(stderr, "WebSocket write failed\n");
            std::exit(1);
        }
    }
    // The clock stops only when the service has counted every frame, not when the client's writes
    // return.
    if (!state.waitFrames(received + frames, std::chrono::minutes(5))) {
        std::fprintf(stderr, "the channel did not receive every frame\n");
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    received += frames;
    (void)client->disconnect();
    client->shutdown();
    return seconds;
}

// Takes its argument by value so sorting does not reorder the caller's times; with an even count
// it would pick the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    TestSupport::TempDir directory;
    (void)AgentPaths::setInstallRoot(directory.path().string());
    TestService::PkiFiles pki;
    std::string error;
    if (!TestService::makeTestPki(directory.path().string(), {"127.0.0.1"},
                                  TestService::LeafKind::Valid, pki, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", pki.caCertificate.c_str(), 1);

    TestService::ServiceConfig config;
    config.directory = directory.path().string();
    config.names = {"127.0.0.1"};
    TestService::ServiceState state(config);
    state.setChecking(false);
    state.setAcknowledging(false);
    TestService::ChannelServer channel(state, pki);
    // Port 0 again lets the system choose; channel.port() gives the port that was bound.
    if (!channel.start(0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    TlsSink sink(pki);
    size_t received = 0;

    // The frame counts shrink as the bundles grow, so each workload sends a comparable amount of
    // data.
    const Workload workloads[] = {
        {"small bundle", 10, 100, 20000},
        {"typical bundle", 400, 160, 1000},
        {"largest bundle", 5000, 200, 100},
    };
    std::printf("%-15s %9s %7s | %-24s | %-24s | %s\n", "message", "bytes", "frames",
                "websocket frames/s MB/s", "plain TLS frames/s MB/s", "ratio (min, median)");
    for (const Workload& load : workloads) {
        const std::string bundle = TestSupport::makeBundleBytes(load.items, load.textBytes);
        const std::string message =
            TestSupport::bundleMessage(bundle, static_cast<uint32_t>(load.items), 1);
        std::vector<double> ws;
        std::vector<double> tls;
        for (int run = 0; run < kRuns; ++run) {
            // The two transports alternate within each run on the same message, so drift in
            // machine load affects both sides alike.
            ws.push_back(webSocketSeconds(state, channel.port(), message, load.frames, received));
            tls.push_back(plainTlsSeconds(sink, message, load.frames));
        }
        // MB/s below divides by 1e6, i.e. decimal megabytes.
        const double bytes = static_cast<double>(message.size() * load.frames);
        const double frames = static_cast<double>(load.frames);
        const double wsMin = *std::min_element(ws.begin(), ws.end());
        const double tlsMin = *std::min_element(tls.begin(), tls.end());
        const double wsMedian = median(ws);
        const double tlsMedian = median(tls);
        // Throughput is bytes divided by seconds, so tlsMin / wsMin is WebSocket throughput over
        // TLS throughput: WebSocket at 2 s and TLS at 1 s prints 0.50.
        std::printf(
            "%-15s %9zu %7zu | %9.0f %6.0f (med %6.0f) | %9.0f %6.0f (med %6.0f) | "
            "%.2f, %.2f\n",
            load.name, message.size(), load.frames, frames / wsMin, bytes / wsMin / 1e6,
            bytes / wsMedian / 1e6, frames / tlsMin, bytes / tlsMin / 1e6, bytes / tlsMedian / 1e6,
            tlsMin / wsMin, tlsMedian / wsMedian);
    }
    std::printf(
        "ratio: websocket throughput / plain TLS throughput (best runs, then medians); "
        "%d runs each\n",
        kRuns);
    return 0;
}
