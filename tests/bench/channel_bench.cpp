// Bundles and records per second delivered end to end by the agent's channel on loopback: bundle
// files announced as the bundler announces them, read, framed and sent over WebSocket and TLS to
// the local test service (a child process that checks every frame and acknowledges it), and
// deleted on acknowledgement. Beside it the baseline: the same frames written by a bare WebSocket
// client to the same service, without files, acknowledgements or bookkeeping. Also the CPU this
// process (the agent's side) spends per 1,000 records delivered. The channel runs without its
// backlog pacing (one bundle per 15 s in service), so the figures are its capacity. Min and
// median of several runs.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comms/channel/server_comm_service_impl.h"
#include "comms/registration_service.h"
#include "comms/websocket_client.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/paths/agent_paths.h"
#include "shared/clock.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/test_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr size_t kBundles = 300;  // below the channel's queue limit
constexpr size_t kItems = 400;    // a typical bundle: 400 records of about 160 bytes
constexpr size_t kTextBytes = 160;

// Registration that always succeeds with the test service's token and channel URL.
class FixedRegistration final : public Agent::Comms::RegistrationService {
public:
    explicit FixedRegistration(std::string url) : url_(std::move(url)) {}
    std::string getAccessToken() override { return "test-access-token"; }
    bool registerEndpoint(bool) override { return true; }
    std::string getTelemetryUrl() override { return url_; }
    std::string getFileRequestUrl() override { return {}; }
    void setUpdateHandler(std::shared_ptr<UpdateHandler>) override {}
    void setUninstallHandler(std::shared_ptr<UninstallHandler>) override {}
    void setIsolationStateHandler(std::shared_ptr<IsolationStateHandler>) override {}

private:
    std::string url_;
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    double seconds = 0;
    double cpu = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

Run channelRun(Agent::Comms::ServerCommServiceImpl& channel, const fs::path& cache,
               const std::string& bundle, int run) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < kBundles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "AT%d%06zu_%zu.dat", run, i, kItems);
        paths.push_back((cache / name).string());
        TestSupport::writeWholeFile(paths.back(), bundle);
    }
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    for (const std::string& path : paths) {
        (void)channel.bundleReady(path, kItems);
    }
    for (;;) {
        if (fs::is_empty(cache)) {
            break;
        }
        if (Clock::now() - start > std::chrono::minutes(5)) {
            fail("the channel did not deliver every bundle");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuBefore};
}

Run baselineRun(const TestSupport::TestService& service, const std::string& url,
                const std::string& message, size_t& received) {
    auto client = Agent::Comms::WebSocketClient::create();
    if (client->connect(url, "test-access-token", std::chrono::seconds(10)) != 0) {
        fail("WebSocket connect failed");
    }
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    for (size_t i = 0; i < kBundles; ++i) {
        if (client->write(message.data(), message.size()) != 0) {
            fail("WebSocket write failed");
        }
    }
    received += kBundles;
    if (service.command("wait-frames " + std::to_string(received) + " 30000") != "ok") {
        std::fprintf(stderr, "%s\n", service.command("channel").substr(0, 600).c_str());
        fail("the service did not receive every frame");
    }
    const Run result{std::chrono::duration<double>(Clock::now() - start).count(),
                     cpuSeconds() - cpuBefore};
    (void)client->disconnect();
    client->shutdown();
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* name, const std::vector<Run>& runs) {
    std::vector<double> rates;
    std::vector<double> cpu;
    for (const Run& run : runs) {
        rates.push_back(static_cast<double>(kBundles) / run.seconds);
        cpu.push_back(run.cpu * 1000.0 / static_cast<double>(kBundles * kItems) * 1000.0);
    }
    const double best = *std::max_element(rates.begin(), rates.end());
    const double typical = median(rates);
    std::printf("%-22s | %8.0f %8.0f | %10.0f %10.0f | %6.1f %6.1f\n", name, best, typical,
                best * kItems, typical * kItems, *std::min_element(cpu.begin(), cpu.end()),
                median(cpu));
}

}  // namespace

int main() {
    TestSupport::TempDir root;
    (void)AgentPaths::setInstallRoot(root.path().string());
    const fs::path cache = root.path() / "var/telemcache";
    fs::create_directories(cache);
    fs::create_directories(root.path() / "etc");
    TestSupport::writeWholeFile(root.path() / "etc/.device.tok", "127.0.0.1/secret");

    TestSupport::TestService service({"--name", "127.0.0.1"});
    if (!service.ok()) {
        fail(service.error().c_str());
    }
    ::setenv("SSL_CERT_FILE", service.caFile().c_str(), 1);
    const std::string url = service.wssUrl("127.0.0.1");

    const std::string bundle = TestSupport::makeBundleBytes(kItems, kTextBytes);
    const std::string message =
        TestSupport::bundleMessage(bundle, static_cast<uint32_t>(kItems), 1);

    FixedRegistration registration(url);
    auto webSocket = Agent::Comms::WebSocketClient::create();
    // The service's periods (no resend within a run), without the backlog pacing.
    Agent::Comms::ChannelTimings timings;
    timings.pacingSteps = 0;
    Agent::Comms::ServerCommServiceImpl channel(
        *webSocket, registration, DiagnosticsModule::instance(), AgentPaths::instance(),
        Agent::Clock::system(), timings);
    if (!channel.start()) {
        fail("the channel did not start");
    }
    if (service.command("wait-channel 20000") != "ok") {
        fail("the channel did not connect");
    }

    std::vector<Run> channelRuns;
    std::vector<Run> baselineRuns;
    size_t received = 0;
    for (int run = 0; run < kRuns; ++run) {
        channelRuns.push_back(channelRun(channel, cache, bundle, run));
        received += kBundles;
        baselineRuns.push_back(baselineRun(service, url, message, received));
    }
    (void)channel.stop();

    std::printf("%zu bundles of %zu records (%zu bytes) per run, %d runs\n", kBundles, kItems,
                bundle.size(), kRuns);
    std::printf("%-22s | %-17s | %-21s | %s\n", "", "bundles/s max med", "records/s max med",
                "CPU ms / 1000 records min med");
    report("channel, acknowledged", channelRuns);
    report("bare WebSocket writes", baselineRuns);
    return 0;
}
