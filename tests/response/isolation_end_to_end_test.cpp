/*
 * Runs a real isolation through the handler inside a private network. It checks that an isolate
 * order adds rules for its exclusion ranges to the filter tables, and that a release brings the
 * tables back to exactly what they were. It also checks that both outcomes reach a bundle on disk
 * as isolation status events, in order. The fixture skips the test where a private network can't
 * be entered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "pipeline/telemetry_bundler.h"
#include "records/wire_kinds.h"
#include "response/isolation/host_isolation_handler_impl.h"
#include "response/isolation/isolation_host_source.h"
#include "response/isolation/isolation_impl.h"
#include "response/notify/isolation_observer_manager_impl.h"
#include "shared/clock.h"
#include "telemetry/telemetry.pb.h"
#include "tests/response/private_network.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;

// Points both hosts at the loopback address, so the handler has a usable sink host and
// registration server.
class LocalHosts final : public Agent::IsolationHostSource {
public:
    std::string telemetryUrl() const override { return "wss://127.0.0.1:8443/channel"; }
    std::string registrationServer() const override { return "127.0.0.1"; }
};

class IsolationEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!TestSupport::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        TestSupport::prepareIsolationRoot(dir_.path(), "127.0.0.1/secret");
    }

    TestSupport::TempDir dir_;

private:
    // Declared after dir_, so it is destroyed first, while dir_ still exists.
    TestSupport::ScopedInstallRoot savedRoot_;
};

// The service's Isolate and DeIsolate orders, as the channel hands them to the handler: the
// firewall changes, and each outcome leaves the agent as a status record in a bundle.
TEST_F(IsolationEndToEndTest, OrdersChangeTheFirewallAndTheirStatusRecordsReachABundle) {
    const std::string before = TestSupport::filterTables();
    Agent::_IsolationObserverManagerImpl observers;
    const Agent::StatusFiles files(AgentPaths::instance(), Agent::Clock::system());
    Agent::_IsolationImpl isolation(AgentPaths::instance(), files, observers);
    const LocalHosts hosts;
    std::shared_ptr<TelemetryBundler> bundler = TelemetryBundler::create();
    bundler->start();
    HostIsolationHandlerImpl handler(isolation, *bundler, hosts);

    // "not-a-range", third in the list, is refused at zero-based index 2, while the two valid
    // ranges still become INPUT and OUTPUT rules.
    handler.isolate("incident 7", "r-1", {"127.0.0.3/32", "fd00::/8", "not-a-range"});
    EXPECT_EQ(isolation.state(), Agent::IsolationState::Isolated);
    const std::string isolated = TestSupport::filterTables();
    EXPECT_NE(isolated.find("-A INPUT -s 127.0.0.3/32"), std::string::npos) << isolated;
    EXPECT_NE(isolated.find("-A OUTPUT -d fd00::/8"), std::string::npos) << isolated;

    handler.unisolate("resolved", "r-2");
    EXPECT_EQ(TestSupport::filterTables(), before);
    // The bundle directory is decoded only after the bundler has stopped, so both orders' records
    // are expected there.
    bundler->stop();

    const auto events = TestSupport::messagesOfKind<telem::IsolationStatusEvent>(
        TestSupport::decodeBundleDirectory(dir_ / "var/telemcache"),
        Wire::RecordKind::kIsolationStatus);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].request_id(), "r-1");
    EXPECT_EQ(events[0].requested_mode(), telem::IsolationStatusEvent::ISOLATE);
    // Isolated, with the refused range named: plain success would tell the service it is open.
    EXPECT_EQ(events[0].status(), telem::ISO_UNSUPPORTED_OPTION);
    EXPECT_EQ(events[0].error(), "refused exclusions: [2] 'not-a-range'");
    EXPECT_EQ(events[1].request_id(), "r-2");
    EXPECT_EQ(events[1].requested_mode(), telem::IsolationStatusEvent::DEISOLATE);
    EXPECT_EQ(events[1].status(), telem::SUCCESS);
}

}  // namespace
