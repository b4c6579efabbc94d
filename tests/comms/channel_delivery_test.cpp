// The channel's daily renewal, driven by a clock the test moves, and the bounds of bundle
// delivery: at most 500 bundles wait, and a backlog leaves one bundle per pacing period.

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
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
#include "tests/support/held_release.h"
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
    EXPECT_EQ(registration_->latestQueries.load(), 0) << "a full registration, not a query";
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

// The send thread waits for work up to its poll; a stop wakes it at once.
TEST_F(ChannelDeliveryTest, StopWakesTheSendThreadWhateverItsPoll) {
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.sendPoll = 60s;
    makeChannel(timings);
    ASSERT_TRUE(channel_->start());
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return connections() == std::vector<bool>{true}; }, 10s));
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(channel_->stop());
    // Far below the poll, with room for a slow host.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
}

// With nothing to send, the channel's threads sleep until their polls or a bundle wakes them: an
// idle channel costs next to no processor time, even with short polls. Each thread is judged by
// the kernel's account of it, whatever the host's load: a thread that never sleeps is on a
// processor or waiting for one all the time, one that polls is asleep nearly all the time.
TEST_F(ChannelDeliveryTest, IdleChannelUsesNextToNoProcessorTime) {
    const std::vector<pid_t> before = TestSupport::threadIds();
    makeChannel(ChannelTimings::scaled(0.02));
    ASSERT_TRUE(channel_->start());
    // A delivered bundle: the send thread has been woken and has found the queue empty since.
    const std::string path = writeBundle("AT5000_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));

    std::map<pid_t, TestSupport::ThreadCost> start;
    for (const pid_t id : TestSupport::threadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            start[id] = TestSupport::threadCost(id);
        }
    }
    ASSERT_FALSE(start.empty()) << "the channel runs threads of its own";
    const auto sleeps = [&] {
        uint64_t total = 0;
        for (const auto& [id, cost] : start) {
            total += TestSupport::threadCost(id).sleeps - cost.sleeps;
        }
        return total;
    };
    // Until the threads have looked for work fifty times: about half a second at polls of 20 ms.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return sleeps() >= 50; }, 30s));
    const auto window = std::chrono::steady_clock::now() - begin;
    for (const auto& [id, cost] : start) {
        const TestSupport::ThreadCost now = TestSupport::threadCost(id);
        const auto busy = (now.cpu - cost.cpu) + (now.waiting - cost.waiting);
        EXPECT_LT(busy, window / 2)
            << "thread " << id << ": " << std::chrono::duration<double>(busy).count() << " s of "
            << std::chrono::duration<double>(window).count() << " s on or waiting for a CPU";
    }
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

// The channel's debug lines, with their times, tell what it did: each pacing step logs the
// bundles waiting and the pacing left before it waits, and each acknowledgement is logged as it is
// handled. Judged by those lines, not by when the test happened to poll, the pacing holds on a
// busy host too.
TEST_F(ChannelDeliveryTest, BacklogLeavesOneBundlePerPacingPeriodAndALoneBundleGoesAtOnce) {
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.pacingStep = 300ms;  // a pacing period of 4.5 s; a step less would be 4.2 s
    // A poll longer than any gap below: the next bundle must go because the send thread wakes
    // itself after a send, not because its poll came round.
    timings.sendPoll = 5s;
    for (int i = 1; i <= 3; ++i) {
        (void)writeBundle("AT20000" + std::to_string(i) + "_1.dat", 1);
    }
    const std::string lone = (cache_ / "AT300000_1.dat").string();

    // The channel runs in a child, whose log lines come back; the service keeps what it saw.
    const auto run = TestSupport::logLinesAndResultOf([&] {
        const auto webSocket = WebSocketClient::create();
        ServerCommServiceImpl channel(*webSocket, *registration_, diagnostics_,
                                      AgentPaths::instance(), clock_, timings);
        for (int i = 1; i <= 3; ++i) {
            (void)channel.bundleReady((cache_ / ("AT20000" + std::to_string(i) + "_1.dat")).string(),
                                      static_cast<uint64_t>(i));
        }
        if (!channel.start()) {
            return std::string("no start");
        }
        const auto acked = [&](uint64_t count) {
            return TestSupport::waitUntil(
                [&] { return diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) >= count; },
                25s);
        };
        // Nothing waits once the third is acknowledged: the lone bundle goes at once.
        const bool delivered =
            acked(3) && (writeBundle("AT300000_1.dat", 1), channel.bundleReady(lone, 4), acked(4));
        (void)channel.stop();
        return std::string(delivered ? "delivered" : "not delivered");
    });
    ASSERT_TRUE(run);
    ASSERT_EQ(run->result, "delivered") << run->log;
    EXPECT_EQ(frameItems(), (std::vector<uint32_t>{1, 2, 3, 4}));

    // Milliseconds of the day at which each line with `marker` was logged, and the text after it.
    struct Line {
        int64_t ms;
        std::string text;
    };
    const auto linesWith = [&](const std::string& marker) {
        std::vector<Line> found;
        std::istringstream in(run->log);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(marker);
            if (at == std::string::npos || line.size() < 23) {
                continue;
            }
            const int64_t ms = ((std::stoll(line.substr(11, 2)) * 60 + std::stoll(line.substr(14, 2))) *
                                    60 +
                                std::stoll(line.substr(17, 2))) *
                                   1000 +
                               std::stoll(line.substr(20, 3));
            found.push_back({ms, line.substr(at + marker.size())});
        }
        return found;
    };
    const auto gap = [](const Line& from, const Line& to) {
        const int64_t ms = to.ms - from.ms;
        return ms < 0 ? ms + 86400000 : ms;  // across midnight
    };

    // Two waited after the first send: fifteen steps of 300 ms, counted down. Only one waited
    // after the second and none after the others: no pause.
    const std::vector<Line> steps = linesWith(" 159a9:696 ");
    std::vector<std::string> texts;
    for (const Line& step : steps) {
        texts.push_back(step.text);
    }
    std::vector<std::string> expected;
    for (int left = 4500; left > 0; left -= 300) {
        expected.push_back("2 " + std::to_string(left));
    }
    ASSERT_EQ(texts, expected) << run->log;
    // Each step is a wait of its own, which a busy host can only make longer; times are logged to
    // the millisecond.
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_GE(gap(steps[i - 1], steps[i]), 299) << "step " << i;
    }

    // Handled acknowledgements, by number: the first three a pacing period, then no pause apart.
    const std::vector<Line> acks = linesWith(" 159a9:904 ACK ");
    ASSERT_EQ(acks.size(), 4u) << run->log;
    for (size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i].text.substr(0, 5), "[00" + std::to_string(i) + "]") << acks[i].text;
    }
    EXPECT_GE(gap(acks[0], acks[1]), 4200) << "the whole pacing period before the second";
    // Well within the send thread's poll of 5 s, with room for a slow host.
    EXPECT_LT(gap(acks[1], acks[2]), 3000) << "the send thread woke itself after the second";
    const std::vector<Line> announced = linesWith(" 159a9:419 + " + lone);
    ASSERT_EQ(announced.size(), 1u) << run->log;
    EXPECT_LT(gap(announced[0], acks[3]), 3000) << "a lone bundle goes at once";
}

}  // namespace
}  // namespace Agent::Comms
