// The channel's daily renewal, driven by a clock the test moves, and the bounds of bundle
// delivery: at most 500 bundles wait, and a backlog leaves one bundle per pacing period.

#include <rapidjson/document.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comms/channel/server_comm_service_impl.h"
#include "comms/websocket_client.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/paths/agent_paths.h"
#include "records/wire_kinds.h"
#include "server/server.pb.h"
#include "shared/string_utils.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/channel_service_test.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_install_root.h"

namespace Agent::Comms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hexOf(const std::string& bytes) {
    return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, '\0');
}

class ChannelDeliveryTest : public TestSupport::ChannelServiceTest {
protected:
    void makeChannel(const ChannelTimings& timings) {
        channel_ = std::make_unique<ServerCommServiceImpl>(
            *webSocket_, *registration_, diagnostics_, AgentPaths::instance(), clock_, timings);
    }

    // The item count in the header of each bundle frame, in arrival order.
    std::vector<uint32_t> frameItems() {
        std::vector<uint32_t> items;
        const rapidjson::Document document = channelState();
        if (document.IsObject()) {
            for (const auto& frame : document["frames"].GetArray()) {
                items.push_back(frame["count"].GetUint());
            }
        }
        return items;
    }

    // Whether each channel connection is still open, in the order they were made.
    std::vector<bool> connections() {
        std::vector<bool> open;
        const rapidjson::Document document = channelState();
        if (document.IsObject()) {
            for (const auto& connection : document["connections"].GetArray()) {
                open.push_back(connection["open"].GetBool());
            }
        }
        return open;
    }

    TestSupport::ManualClock clock_;
    TestSupport::CountingDiagnostics diagnostics_;
};

TEST_F(ChannelDeliveryTest,
       OpenConnectionIsRenewedADayLessFiveMinutesAfterItOpenedWithoutRegistering) {
    // Short pauses and reads, but the real age of a day less five minutes: the clock moves.
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.renewAge = 86100s;
    makeChannel(timings);
    ASSERT_TRUE(channel_->start());
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return connections() == std::vector<bool>{true}; }, 10s));
    // The service sees the connection open a moment before the channel writes its status.
    const fs::path statusPath = root() / "var/status/servercommstatus";
    std::string status;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            status = TestSupport::readWholeFile(statusPath);
            return status.find("Connected to " + service().wssUrl()) != std::string::npos;
        },
        10s))
        << status;

    // The age counts from the end of the connect step, which the first message handled after it
    // shows: an acknowledgement of a number nobody sent, counted all the same.
    uint64_t acks = 0;
    const auto connectStepOver = [&] {
        Schema::Server::BundleAck ack;
        ack.set_seqnum(99);
        const std::string kind =
            std::to_string(Wire::wireNumber(Wire::ServerMessageKind::kBundleAck));
        ++acks;
        return service().command("send " + kind + " " + hexOf(ack.SerializeAsString())) == "ok" &&
               TestSupport::waitUntil(
                   [&] { return diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) == acks; },
                   10s);
    };
    ASSERT_TRUE(connectStepOver());
    // The age is looked at before every read, and a read may have begun before the clock moved:
    // the first message handled ends that read, and the second is taken by a read that began
    // after a look at the moved clock.
    const auto ageLookedAt = [&] { return connectStepOver() && connectStepOver(); };

    clock_.advanceSeconds(86099);
    EXPECT_TRUE(ageLookedAt()) << "two messages handled over the same connection";
    EXPECT_EQ(connections().size(), 1u) << "not renewed a second early";

    clock_.advanceSeconds(1);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return connections() == std::vector<bool>{false, true};
        },
        10s))
        << "the old connection closed, a new one open: " << service().command("channel");
    EXPECT_EQ(registration_->registrations.load(), 1) << "a renewal does not register";
    // The clock moved a day, so a rewrite would show in the status file's header.
    EXPECT_EQ(TestSupport::readWholeFile(statusPath), status) << "the status file stays";

    // The renewal restarts the age: the next one is a day later again.
    ASSERT_TRUE(connectStepOver());
    clock_.advanceSeconds(86000);
    EXPECT_TRUE(ageLookedAt()) << "two messages handled over the same connection";
    EXPECT_EQ(connections().size(), 2u) << "not renewed before a day again";
    clock_.advanceSeconds(100);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return connections().size() == 3; }, 10s));
    EXPECT_EQ(registration_->registrations.load(), 1);

    // Bundles still flow over the renewed connection.
    const std::string path = writeBundle("AT7000_2.dat", 2);
    (void)channel_->bundleReady(path, 2);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
}

TEST_F(ChannelDeliveryTest, AtMostFiveHundredBundlesWaitTheOldestDeletedAndCounted) {
    makeChannel(ChannelTimings::scaled(0.02));
    std::vector<std::string> paths;
    for (int i = 1; i <= 502; ++i) {
        // The item count names the bundle in the frames the service receives.
        paths.push_back(
            writeBundle("AT" + std::to_string(100000 + i) + "_" + std::to_string(i) + ".dat", 1));
        if (i == 502) {
            // The purge's line, from a child: its queue is a copy, the file it removes the real
            // one.
            const auto log = TestSupport::logLinesOf(
                [&] { (void)channel_->bundleReady(paths.back(), static_cast<uint64_t>(i)); });
            ASSERT_TRUE(log);
            EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', "10 159a9:391 purged " + paths[1]))
                << *log;
            // The same purge, from another child, of a file that cannot be removed (the child
            // above removed it; a folder that is not empty takes its place for a while) is logged
            // with the system's code and text.
            ASSERT_TRUE(fs::create_directory(paths[1]));
            TestSupport::writeWholeFile(fs::path(paths[1]) / "inside", "x");
            const auto failed = TestSupport::logLinesOf(
                [&] { (void)channel_->bundleReady(paths.back(), static_cast<uint64_t>(i)); });
            ASSERT_TRUE(failed);
            EXPECT_TRUE(TestSupport::hasLogLine(*failed, 'E',
                                                "10 159a9:380 " + std::to_string(ENOTEMPTY) + " " +
                                                    std::strerror(ENOTEMPTY) + " " + paths[1]))
                << *failed;
            EXPECT_TRUE(fs::exists(fs::path(paths[1]) / "inside"));
            fs::remove_all(paths[1]);
        }
        const uint64_t waiting = channel_->bundleReady(paths.back(), static_cast<uint64_t>(i));
        ASSERT_EQ(waiting, static_cast<uint64_t>(std::min(i, 500))) << "bundle " << i;
    }
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[1]));
    EXPECT_TRUE(fs::exists(paths[2]));
    EXPECT_TRUE(fs::exists(paths.back()));
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND), 2u);
    EXPECT_EQ(channel_->queuedCount(), 500u);

    // Once connected, the oldest bundle still waiting goes first.
    ASSERT_TRUE(channel_->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !frameItems().empty(); }, 10s));
    EXPECT_EQ(frameItems().front(), 3u);
}

TEST_F(ChannelDeliveryTest, BacklogLeavesOneBundlePerPacingPeriodAndALoneBundleGoesAtOnce) {
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.pacingStep = 300ms;  // a pacing period of 4.5 s; a step less would be 4.2 s
    // A poll longer than any gap below: the next bundle must go because the send thread wakes
    // itself after a send, not because its poll came round.
    timings.sendPoll = 5s;
    makeChannel(timings);
    for (int i = 1; i <= 3; ++i) {
        const std::string path = writeBundle("AT20000" + std::to_string(i) + "_1.dat", 1);
        (void)channel_->bundleReady(path, static_cast<uint64_t>(i));
    }
    ASSERT_TRUE(channel_->start());

    // When each frame was first seen; polled, so a frame may be seen a poll late.
    std::vector<std::chrono::steady_clock::time_point> seen;
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const size_t count = frameItems().size();
        while (seen.size() < count) {
            seen.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(frameItems(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_GE(seen[1] - seen[0], 4400ms) << "two more waited after the first send";
    // Only one waited after the second send: no backlog any more, so no pause.
    EXPECT_LT(seen[2] - seen[1], 3000ms);

    // Nothing waits now: a new bundle goes at once, well within a pacing period.
    const auto announced = std::chrono::steady_clock::now();
    const std::string path = writeBundle("AT300000_1.dat", 1);
    (void)channel_->bundleReady(path, 4);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frameItems().size() == 4; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - announced, 3000ms);
}

}  // namespace
}  // namespace Agent::Comms
