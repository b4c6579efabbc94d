#include "comms/channel/server_comm_service_impl.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "comms/enrolment_credentials.h"
#include "comms/websocket_client.h"
#include "core/config/config_props.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/paths/agent_paths.h"
#include "records/wire_kinds.h"
#include "response/upload/file_upload_impl.h"
#include "response/upload/upload_fetch_handler.h"
#include "server/server.pb.h"
#include "shared/clock.h"
#include "shared/string_utils.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/channel_service_test.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace Agent::Comms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every order it is handed, with the channel's connection attempts counted until then.
class RecordingResponse final : public ServerCommService::HostIsolationHandler,
                                public ServerCommService::FetchRequestHandler {
public:
    explicit RecordingResponse(const TestSupport::CountingDiagnostics& diagnostics)
        : diagnostics_(diagnostics) {}

    void isolate(std::string_view reason, std::string_view requestId,
                 const std::vector<std::string>& exclusions) override {
        isolating = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(isolationMs.load()));
        isolating = false;
        std::string text = "isolate " + std::string(reason) + " " + std::string(requestId);
        for (const std::string& value : exclusions) {
            text += " " + value;
        }
        add(text);
    }
    void unisolate(std::string_view reason, std::string_view requestId) override {
        add("unisolate " + std::string(reason) + " " + std::string(requestId));
    }
    void refuse(bool isolate, std::string_view requestId, std::string_view why) override {
        add(std::string(isolate ? "refuse isolate " : "refuse unisolate ") +
            std::string(requestId) + ": " + std::string(why));
    }
    Result enqueue(const ServerCommService::FetchRequest& request) override {
        add("fetch " + request.type + " " + request.path + " " + request.requestId + " " +
            request.token + " " + request.serviceUrl + " " + request.reason +
            (request.refusal.empty() ? "" : ": " + request.refusal));
        return {};
    }
    std::atomic<int> isolationMs{0};  // how long an isolation takes
    std::atomic<bool> isolating{false};

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The connection attempts made before each call.
    std::vector<uint64_t> attemptsBefore() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }

private:
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(text));
        attempts_.push_back(diagnostics_.value(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE));
    }
    const TestSupport::CountingDiagnostics& diagnostics_;
    std::mutex mutex_;  // guards calls_ and attempts_
    std::vector<std::string> calls_;
    std::vector<uint64_t> attempts_;
};

struct Frame {
    bool valid;
    uint64_t seqnum;
    uint32_t items;
};

class ServerCommServiceTest : public TestSupport::ChannelServiceTest {
protected:
    void SetUp() override {
        ChannelServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        channel_ = makeChannel(*webSocket_, ChannelTimings::scaled(0.02));
    }
    // For a channel whose ages the test moves: it outlives the channel's threads, which the base's
    // TearDown stops.
    TestSupport::ManualClock manualClock_;

    std::unique_ptr<ServerCommServiceImpl> makeChannel(WebSocketClient& webSocket,
                                                       const ChannelTimings& timings,
                                                       const Clock& clock = Clock::system()) {
        auto channel = std::make_unique<ServerCommServiceImpl>(
            webSocket, *registration_, diagnostics_, AgentPaths::instance(), clock, timings);
        channel->setHostIsolationHandler(response_);
        channel->setFetchRequestHandler(response_);
        return channel;
    }

    // Waits until the bundle's file is gone and `counter` has counted it: the channel removes the
    // file first.
    bool goneAndCounted(const std::string& path, DiagnosticsCounter counter,
                        std::chrono::seconds timeout) {
        return TestSupport::waitUntil(
            [&] { return !fs::exists(path) && diagnostics_.value(counter) >= 1; }, timeout);
    }

    // Waits until the channel's status file holds `text`.
    bool statusSays(const std::string& text, std::chrono::seconds timeout) {
        const fs::path statusPath = root() / "var/status/servercommstatus";
        return TestSupport::waitUntil(
            [&] {
                return TestSupport::readWholeFile(statusPath).find(text) != std::string::npos;
            },
            timeout);
    }

    std::vector<Frame> frames() {
        std::vector<Frame> out;
        const rapidjson::Document document = channelState();
        if (!document.IsObject()) {
            return out;
        }
        for (const auto& frame : document["frames"].GetArray()) {
            out.push_back(
                {frame["valid"].GetBool(), frame["seqnum"].GetUint64(), frame["items"].GetUint()});
        }
        return out;
    }

    size_t connectionCount() {
        const rapidjson::Document document = channelState();
        return document.IsObject() ? document["connections"].Size() : 0;
    }

    size_t filesLeft() const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            count += entry.path().extension() == ".dat" ? 1 : 0;
        }
        return count;
    }

    TestSupport::CountingDiagnostics diagnostics_;
    std::shared_ptr<RecordingResponse> response_ =
        std::make_shared<RecordingResponse>(diagnostics_);
};

TEST_F(ServerCommServiceTest, DeliversNewAndLeftoverBundlesOnceAndDeletesThemOnAcknowledgement) {
    writeBundle("AT1000_3.dat", 3);   // left by an earlier run
    writeBundle("AT1001_0.dat", 1);   // a count the name cannot have: removed
    writeBundle("AT1002_4.dat_", 4);  // still open: not touched
    const std::string fresh = writeBundle("AT1003_5.dat", 5);
    EXPECT_EQ(channel_->bundleReady(fresh, 5), 1u);  // announced before the first connection

    ASSERT_TRUE(channel_->start());
    // Each acknowledgement is counted a moment after its file is removed.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return filesLeft() == 0 && diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) >= 2;
        },
        10s))
        << filesLeft() << " bundle files left";
    std::vector<Frame> seen = frames();
    ASSERT_EQ(seen.size(), 2u) << "each bundle exactly once";
    uint32_t items = 0;
    std::vector<uint64_t> seqnums;
    for (const Frame& frame : seen) {
        EXPECT_TRUE(frame.valid);
        items += frame.items;
        seqnums.push_back(frame.seqnum);
    }
    EXPECT_EQ(items, 8u);
    std::sort(seqnums.begin(), seqnums.end());
    EXPECT_EQ(seqnums, (std::vector<uint64_t>{0, 1})) << "numbered from 0";
    EXPECT_TRUE(fs::exists(cache_ / "AT1002_4.dat_"));
    EXPECT_EQ(channel_->unackedCount(), 0u);
    // Each acknowledgement is handled before it is counted: nothing delivered stays tracked.
    EXPECT_EQ(channel_->trackedCount(), 0u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT), 2u);
    const std::string status = TestSupport::readWholeFile(root() / "var/status/servercommstatus");
    EXPECT_NE(status.find("Connected to " + service().wssUrl()), std::string::npos);
    EXPECT_EQ(status.find("test-access-token"), std::string::npos);
}

// A bundle announced before the first connection is on its way already: the files that connection
// finds do not queue it a second time, also while it waits for its acknowledgement.
TEST_F(ServerCommServiceTest, BundleOfThisRunIsNotQueuedAgainByTheFirstConnection) {
    ASSERT_EQ(service().command("ack off"), "ok");  // every file stays until all sends are made
    const std::string fresh = writeBundle("AT1100_5.dat", 5);
    (void)channel_->bundleReady(fresh, 5);
    ASSERT_TRUE(channel_->start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !frames().empty(); }, 10s));
    // Queued behind all that the first connection queued.
    const std::string later = writeBundle("AT1101_2.dat", 2);
    (void)channel_->bundleReady(later, 2);
    const auto laterSeen = [&] {
        const std::vector<Frame> seen = frames();
        return std::any_of(seen.begin(), seen.end(), [](const Frame& f) { return f.items == 2; });
    };
    ASSERT_TRUE(TestSupport::waitUntil(laterSeen, 10s));
    std::set<uint64_t> seqnums;
    for (const Frame& frame : frames()) {
        seqnums.insert(frame.seqnum);
    }
    EXPECT_EQ(seqnums, (std::set<uint64_t>{0, 1})) << "each bundle under one number";
}

// The real client, except that one write, once armed, is refused while the connection stays up.
class RefusingOneWrite : public WebSocketClient {
public:
    explicit RefusingOneWrite(WebSocketClient& real) : real_(real) {}
    int connect(std::string_view url, const std::string& token,
                std::chrono::milliseconds timeout) override {
        return real_.connect(url, token, timeout);
    }
    int read(std::chrono::milliseconds timeout, std::vector<char>& message) override {
        return real_.read(timeout, message);
    }
    int write(const char* data, size_t length) override {
        if (armed.exchange(false)) {
            return kSendRefused;
        }
        return real_.write(data, length);
    }
    bool isConnected() override { return real_.isConnected(); }
    int disconnect() override { return real_.disconnect(); }
    void shutdown() override { real_.shutdown(); }

    std::atomic<bool> armed{false};

private:
    WebSocketClient& real_;
};

// A write that fails leaves the bundle first in the queue, sent again over the same channel; it is
// not left to a later run's scan of the cache.
TEST_F(ServerCommServiceTest, BundleWhoseWriteFailedIsSentAgainInThisRun) {
    channel_.reset();
    RefusingOneWrite refusing(*webSocket_);
    // Declared after the client it writes through, so that it stops first.
    const std::unique_ptr<ServerCommServiceImpl> channel =
        makeChannel(refusing, ChannelTimings::scaled(0.02));
    ASSERT_TRUE(channel->start());
    // An acknowledgement is handled only after the connect step, whose scan of the cache would
    // otherwise queue the file again and hide the loss.
    const std::string first = writeBundle("AT1199_1.dat", 1);
    (void)channel->bundleReady(first, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(first); }, 10s));

    refusing.armed = true;
    const std::string path = writeBundle("AT1200_3.dat", 3);
    (void)channel->bundleReady(path, 3);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
    EXPECT_FALSE(refusing.armed.load()) << "a write was refused";
    const std::vector<Frame> seen = frames();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().items, 3u);
    EXPECT_TRUE(channel->stop());
}

// A client whose close fails once armed, as when the close of a connection cannot complete.
class RefusingClose : public RefusingOneWrite {
public:
    using RefusingOneWrite::RefusingOneWrite;
    int disconnect() override {
        return closeRefused ? kCloseFailed : RefusingOneWrite::disconnect();
    }

    std::atomic<bool> closeRefused{false};
};

// A connect step that cannot close the lost connection fails: it makes no new one, and the status
// file stops claiming a connection.
TEST_F(ServerCommServiceTest, StatusSaysNotConnectedWhenTheLostConnectionCannotBeClosed) {
    channel_.reset();
    RefusingClose refusing(*webSocket_);
    // Declared after the client it works through, so that it stops first.
    const std::unique_ptr<ServerCommServiceImpl> channel =
        makeChannel(refusing, ChannelTimings::scaled(0.02));
    ASSERT_TRUE(channel->start());
    ASSERT_TRUE(statusSays("Connected to " + service().wssUrl(), 10s));
    refusing.closeRefused = true;
    ASSERT_EQ(service().command("close"), "ok");
    EXPECT_TRUE(statusSays("Not Connected", 10s));
    // A failed step registers again before the next one.
    EXPECT_TRUE(
        TestSupport::waitUntil([&] { return registration_->registrations.load() >= 2; }, 10s));
    EXPECT_EQ(connectionCount(), 1u) << "no new connection";
    EXPECT_TRUE(channel->stop());
}

// A client whose connection drops just before the armed write, which then finds it closed.
class DroppingBeforeWrite : public RefusingOneWrite {
public:
    using RefusingOneWrite::RefusingOneWrite;
    int write(const char* data, size_t length) override {
        if (dropArmed.exchange(false)) {
            (void)disconnect();
        }
        return RefusingOneWrite::write(data, length);
    }

    std::atomic<bool> dropArmed{false};
};

// A bundle that finds the connection gone makes the status file stop claiming one at once, not
// only at the next connect step; the bundle waits for the next connection.
TEST_F(ServerCommServiceTest, StatusSaysNotConnectedWhenABundleFindsTheConnectionGone) {
    channel_.reset();
    DroppingBeforeWrite dropping(*webSocket_);
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.reconnectPause = 60s;  // no new connection while the test looks
    const std::unique_ptr<ServerCommServiceImpl> channel = makeChannel(dropping, timings);
    ASSERT_TRUE(channel->start());
    ASSERT_TRUE(statusSays("Connected to " + service().wssUrl(), 10s));
    dropping.dropArmed = true;
    const std::string path = writeBundle("AT1300_1.dat", 1);
    (void)channel->bundleReady(path, 1);
    EXPECT_TRUE(statusSays("Not Connected\n", 10s));
    EXPECT_FALSE(dropping.dropArmed.load()) << "the write was tried";
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(channel->stop());
}

// A client that, once armed, reports its connection gone while reads on it only time out, as when
// a ping can no longer be sent on a connection that reports no failure; a new connection clears it.
class GoingSilent : public RefusingOneWrite {
public:
    using RefusingOneWrite::RefusingOneWrite;
    int connect(std::string_view url, const std::string& token,
                std::chrono::milliseconds timeout) override {
        silent = false;
        return RefusingOneWrite::connect(url, token, timeout);
    }
    bool isConnected() override { return !silent && RefusingOneWrite::isConnected(); }

    std::atomic<bool> silent{false};
};

// A connection that the client reports gone is replaced, though nothing but read time-outs came
// from it, and without registering again.
TEST_F(ServerCommServiceTest, ConnectionReportedGoneIsReplacedThoughReadsOnlyTimedOut) {
    channel_.reset();
    GoingSilent silent(*webSocket_);
    // Declared after the client it works through, so that it stops first.
    const std::unique_ptr<ServerCommServiceImpl> channel =
        makeChannel(silent, ChannelTimings::scaled(0.02));
    ASSERT_TRUE(channel->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    ASSERT_EQ(connectionCount(), 1u);
    silent.silent = true;
    EXPECT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 2; }, 15s))
        << "connections: " << connectionCount();
    EXPECT_EQ(registration_->registrations.load(), 1);
    // Bundles flow over the new connection.
    const std::string path = writeBundle("AT1400_1.dat", 1);
    (void)channel->bundleReady(path, 1);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
    EXPECT_TRUE(channel->stop());
}

// A bundle whose file is gone before its first send is dropped: nothing goes out for it, the
// channel keeps no trace of it, and the next bundle goes as usual.
TEST_F(ServerCommServiceTest, BundleWhoseFileIsGoneBeforeItsFirstSendIsDropped) {
    const std::string gone = writeBundle("AT1150_2.dat", 2);
    EXPECT_EQ(channel_->bundleReady(gone, 2), 1u);
    fs::remove(gone);
    ASSERT_TRUE(channel_->start());
    const std::string next = writeBundle("AT1151_1.dat", 1);
    (void)channel_->bundleReady(next, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(next); }, 10s));
    // The file goes a moment before the channel stops tracking it.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return channel_->trackedCount() == 0; }, 10s))
        << channel_->trackedCount() << " bundles still tracked";
    EXPECT_EQ(channel_->queuedCount(), 0u);
    EXPECT_EQ(channel_->unackedCount(), 0u);
    const std::vector<Frame> seen = frames();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].items, 1u);
}

// When the service goes away, the status file stops claiming a connection once the channel fails
// to make a new one.
TEST_F(ServerCommServiceTest, StatusSaysNotConnectedOnceTheServiceCannotBeReachedAgain) {
    ASSERT_TRUE(channel_->start());
    const fs::path statusPath = root() / "var/status/servercommstatus";
    ASSERT_TRUE(statusSays("Connected to ", 10s));
    (void)service().command("quit");  // the service ends without answering
    std::string status;
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] {
            status = TestSupport::readWholeFile(statusPath);
            return status.find("Not Connected\n") != std::string::npos;
        },
        20s))
        << status;
}

TEST_F(ServerCommServiceTest, UnacknowledgedBundleIsResentUntilAcknowledged) {
    ASSERT_EQ(service().command("ack off"), "ok");
    ASSERT_TRUE(channel_->start());
    const std::string path = writeBundle("AT2000_2.dat", 2);
    (void)channel_->bundleReady(path, 2);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frames().size() >= 2; }, 10s))
        << "resent after its age";
    EXPECT_TRUE(fs::exists(path));
    ASSERT_EQ(service().command("ack on"), "ok");
    ASSERT_TRUE(goneAndCounted(path, DiagnosticsCounter::BUNDLES_SENT, 10s));
    // Gone because a resend was acknowledged, not because the resends were given up.
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT), 1u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_FAILED_ACK), 0u);
    EXPECT_EQ(channel_->unackedCount(), 0u);
    for (const Frame& frame : frames()) {
        EXPECT_TRUE(frame.valid);
        EXPECT_EQ(frame.seqnum, frames().front().seqnum) << "a resend keeps its number";
    }
}

TEST_F(ServerCommServiceTest, BundleWhoseFileIsGoneBeforeItsResendIsCountedAsFailed) {
    ASSERT_EQ(service().command("ack off"), "ok");
    ASSERT_TRUE(channel_->start());
    const std::string path = writeBundle("AT2500_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frames().size() == 1; }, 10s));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return channel_->unackedCount() == 1; }, 5s));
    fs::remove(path);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return channel_->unackedCount() == 0; }, 10s));
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_FAILED_ACK), 1u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND), 0u);
    EXPECT_EQ(frames().size(), 1u) << "nothing to resend";
}

TEST_F(ServerCommServiceTest, BundleRefusedByTheServiceIsResentThreeTimesThenGivenUp) {
    ASSERT_TRUE(channel_->start());
    const std::string path = (cache_ / "AT3000_2.dat").string();
    TestSupport::writeWholeFile(path, "this is no bundle");
    (void)channel_->bundleReady(path, 2);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return frames().size() == 1; }, 10s));
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) == 1; }, 10s))
        << "the error acknowledgement is handled";
    EXPECT_TRUE(fs::exists(path)) << "an error acknowledgement is no delivery";
    ASSERT_TRUE(goneAndCounted(path, DiagnosticsCounter::BUNDLES_FAILED_ACK, 20s));
    EXPECT_EQ(frames().size(), 4u) << "first send and three resends";
    EXPECT_EQ(channel_->unackedCount(), 0u);
    EXPECT_EQ(channel_->trackedCount(), 0u) << "a bundle given up is no longer tracked";
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT), 4u)
        << "one per acknowledgement";
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_FAILED_ACK), 1u) << "given up once";
}

// A refusal of a bundle that the channel sent is reported as a warning that names the bundle; a
// refusal that names a number the channel never sent has no bundle to name and is only noted, and
// the channel goes on as before.
TEST_F(ServerCommServiceTest, RefusalNamesItsBundleAndOneForANumberNeverSentIsOnlyNoted) {
    const std::string refused = (cache_ / "AT3200_2.dat").string();
    Schema::Server::BundleAck stray;
    stray.set_seqnum(41);
    stray.set_errcode(Schema::Server::BundleAck::InternalServerErr);
    const std::string sendStray =
        "send " + std::to_string(Wire::wireNumber(Wire::ServerMessageKind::kBundleAck)) + " " +
        toHex(reinterpret_cast<const uint8_t*>(stray.SerializeAsString().data()),
              stray.SerializeAsString().size(), true, '\0');

    const auto run = TestSupport::logLinesAndResultOf([&] {
        // A fresh client: the fixture's network thread does not live on in this child.
        const std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        const std::unique_ptr<ServerCommServiceImpl> channel =
            makeChannel(*webSocket, ChannelTimings::scaled(0.02));
        if (!channel->start() || service().command("wait-channel 5000") != "ok" ||
            service().command(sendStray) != "ok") {
            return std::string("no channel");
        }
        const auto acked = [&](uint64_t count) {
            return TestSupport::waitUntil(
                [&] { return diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) >= count; },
                10s);
        };
        // Written once the connect step is over (its first message handled), so that the step's
        // scan of the cache does not queue it as well.
        const bool handled =
            acked(1) &&
            (TestSupport::writeWholeFile(refused, "this is no bundle"),
             channel->bundleReady(refused, 2), acked(2));
        (void)channel->stop();
        return std::string(handled ? "handled" : "not handled");
    });
    ASSERT_TRUE(run) << "the child did not finish";
    ASSERT_EQ(run->result, "handled") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'D', " 159a9:993 41")) << run->log;
    // Number, the service's error code (it cannot read the bundle) and the bundle.
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'W', " 159a9:995 0 3 " + refused)) << run->log;
    EXPECT_EQ(TestSupport::countMatches(run->log, "159a9:995 41 "), 0u)
        << "no warning for a number never sent: " << run->log;
    EXPECT_TRUE(fs::exists(refused)) << "a refusal is no delivery";
}

// The audit setting is taken at the run's first acknowledgement, a refusal included, and not read
// again: turned on after that, it sends no acknowledged bundle to the audit folder.
TEST_F(ServerCommServiceTest, AuditSettingIsTakenAtTheFirstAcknowledgementEvenARefusal) {
    struct ConfigReset {
        ~ConfigReset() { ConfigProps::instance().resetForTesting(); }
    } reset;
    ConfigProps::instance().resetForTesting();
    ASSERT_TRUE(channel_->start());
    const std::string refused = (cache_ / "AT3100_2.dat").string();
    TestSupport::writeWholeFile(refused, "this is no bundle");
    (void)channel_->bundleReady(refused, 2);
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT) == 1; }, 10s));

    ConfigProps::instance().resetForTesting(
        {{"comms.debug_audit_sent", ConfigValue::ofBool(true)}});
    const std::string path = writeBundle("AT3101_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
    EXPECT_FALSE(fs::exists(root() / "var/auditsent/AT3101_1.dat"));
}

TEST_F(ServerCommServiceTest, SurvivesBadFramesReconnectOrdersAndClosedConnections) {
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    EXPECT_EQ(service().command("send-raw 0102"), "ok");
    EXPECT_EQ(service().command("send-raw 0500000001000100ffffffffff"), "ok");
    EXPECT_EQ(service().command("send-text hello"), "ok");
    EXPECT_EQ(service().command("isolate incident r-1 10.0.0.0/8 fe80::/10"), "ok");
    EXPECT_EQ(service().command("deisolate over r-2"), "ok");
    EXPECT_EQ(service().command("fetch /etc/hostname r-3 look"), "ok");
    // An isolation order without rules clears the exclusions of the one before.
    EXPECT_EQ(service().command("isolate again r-5"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return response_->seen().size() == 4; }, 5s));
    EXPECT_EQ(
        response_->seen(),
        (std::vector<std::string>{"isolate incident r-1 10.0.0.0/8 fe80::/10", "unisolate over r-2",
                                  "fetch file /etc/hostname r-3 test-access-token "
                                  "https://reg.vellacourts.com/upload look",
                                  "isolate again r-5"}));

    EXPECT_EQ(registration_->registrations.load(), 1);
    EXPECT_EQ(service().command("reconnect maintenance r-4"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 2; }, 10s));
    EXPECT_EQ(registration_->registrations.load(), 2) << "a reconnect order registers again";

    // Only the first connection of a run queues the files found in the cache.
    const std::string stray = writeBundle("AT3900_1.dat", 1);
    EXPECT_EQ(service().command("close"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 3; }, 10s));
    EXPECT_EQ(registration_->registrations.load(), 2) << "a lost connection does not";

    const std::string path = writeBundle("AT4000_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    EXPECT_TRUE(goneAndCounted(path, DiagnosticsCounter::BUNDLES_SENT, 10s));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(frames().size(), 1u);
    // Delivered and acknowledged, not given up after its resends.
    ASSERT_FALSE(frames().empty());
    EXPECT_TRUE(frames().front().valid);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_SENT), 1u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_FAILED_ACK), 0u);
}

// The isolation state of a registration answer is applied once, with the exclusions of the same
// answer, after the connect step's attempts whether they opened the channel or not, and before an
// order read afterwards. Each connect step makes three attempts at most, each one counted.
TEST_F(ServerCommServiceTest, IsolationStateOfARegistrationIsAppliedOnceAfterTheConnectStep) {
    const struct {
        const char* name;
        bool reachable;
        TestSupport::IsolationAnswer answer;
        const char* applied;
        uint64_t attempts;  // made before it was applied
    } cases[] = {
        {"isolated, the channel opens",
         true,
         {true, "reg-1", {"10.0.0.0/8", "fe80::/10"}},
         "isolate registration:isolate reg-1 10.0.0.0/8 fe80::/10",
         1},
        {"not isolated, the channel refuses",
         false,
         {false, "reg-2", {"192.168.0.0/16"}},
         "unisolate registration:de-isolate reg-2",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CountingDiagnostics diagnostics;
        const auto response = std::make_shared<RecordingResponse>(diagnostics);
        // Nothing listens on port 1: every attempt is refused at once.
        TestSupport::FakeRegistration registration(
            c.reachable ? service().wssUrl() : "wss://wss.vellacourts.com:1/channel");
        registration.answerWithIsolation(c.answer);
        ChannelTimings timings = ChannelTimings::scaled(0.02);
        timings.reconnectPause = 2s;  // room to see the first step's outcome before the next
        const std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        ServerCommServiceImpl channel(*webSocket, registration, diagnostics, AgentPaths::instance(),
                                      Clock::system(), timings);
        channel.setHostIsolationHandler(response);
        ASSERT_TRUE(channel.start());
        // The waits are for conditions, long enough for a busy host: two connect steps of three
        // attempts, each with its registration and its TLS set-up, and the pause between them.
        if (c.reachable) {
            ASSERT_EQ(service().command("wait-channel 60000"), "ok");
            ASSERT_EQ(service().command("isolate incident r-9 172.16.0.0/12"), "ok");
            ASSERT_TRUE(TestSupport::waitUntil([&] { return response->seen().size() == 2; }, 60s));
            EXPECT_EQ(response->seen(),
                      (std::vector<std::string>{c.applied, "isolate incident r-9 172.16.0.0/12"}));
            EXPECT_EQ(registration.registrations.load(), 1);
            EXPECT_EQ(diagnostics.value(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE), 1u);
        } else {
            // A second failed step registers again; the answer's state is not applied again.
            ASSERT_TRUE(TestSupport::waitUntil(
                [&] {
                    return diagnostics.value(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE) >= 6;
                },
                60s));
            EXPECT_GE(registration.registrations.load(), 2);
            ASSERT_EQ(response->seen(), std::vector<std::string>{c.applied});
            const std::string status =
                TestSupport::readWholeFile(root() / "var/status/servercommstatus");
            EXPECT_NE(status.find("Not Connected"), std::string::npos) << status;
        }
        EXPECT_EQ(response->attemptsBefore().front(), c.attempts);
        (void)channel.stop();
        const std::vector<std::string> seen = response->seen();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(c.applied)), 1)
            << "applied once";
    }
}

// Without an access token or a channel URL there is nothing to connect with: each step fails
// before any attempt is made or counted, and the next step registers again.
TEST_F(ServerCommServiceTest, AStepWithoutTokenOrUrlMakesNoAttemptAndRegistersAgain) {
    const struct {
        const char* name;
        std::string token;
        std::string url;
    } cases[] = {
        {"no access token", "", service().wssUrl()},
        {"no channel URL", "test-access-token", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::CountingDiagnostics diagnostics;
        TestSupport::FakeRegistration registration(c.url);
        registration.accessToken = c.token;
        const std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        ServerCommServiceImpl channel(*webSocket, registration, diagnostics, AgentPaths::instance(),
                                      Clock::system(), ChannelTimings::scaled(0.02));
        ASSERT_TRUE(channel.start());
        EXPECT_TRUE(
            TestSupport::waitUntil([&] { return registration.registrations.load() >= 3; }, 10s));
        (void)channel.stop();
        EXPECT_EQ(diagnostics.value(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE), 0u);
        const std::string status =
            TestSupport::readWholeFile(root() / "var/status/servercommstatus");
        EXPECT_NE(status.find("Not Connected"), std::string::npos) << status;
    }
}

// An order with a text over its bound is answered as refused and not carried out: the host is
// neither isolated nor released, no upload is queued, and a reconnect order is ignored.
TEST_F(ServerCommServiceTest, OrdersWithTextsOverTheirBoundsAreRefusedNotCarriedOut) {
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    const std::string id256(256, 'i');
    const std::string reason300(300, 'r');
    EXPECT_EQ(service().command("isolate incident " + id256 + "x 10.0.0.0/8"), "ok");
    EXPECT_EQ(service().command("deisolate " + reason300 + " r-2"), "ok");
    EXPECT_EQ(service().command("fetch /etc/hostname " + id256 + "x look"), "ok");
    EXPECT_EQ(service().command("reconnect maintenance " + id256 + "x"), "ok");
    EXPECT_EQ(service().command("deisolate over r-5"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return response_->seen().size() == 4; }, 5s));
    EXPECT_EQ(response_->seen(),
              (std::vector<std::string>{
                  "refuse isolate " + id256 + ": request_id of 257 bytes over the bound of 256",
                  "refuse unisolate r-2: reason of 300 bytes over the bound of 256",
                  "fetch file /etc/hostname " + id256 +
                      " test-access-token https://reg.vellacourts.com/upload look: request_id of "
                      "257 bytes over the bound of 256",
                  "unisolate over r-5"}));
    // A bundle announced now goes over the first connection only if the reconnect order, run
    // before the release, left it open; a new connection would come a reconnect pause later.
    const std::string path = writeBundle("AT4500_1.dat", 1);
    (void)channel_->bundleReady(path, 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !fs::exists(path); }, 10s));
    EXPECT_EQ(connectionCount(), 1u) << "the reconnect order was not carried out";
    EXPECT_EQ(registration_->registrations.load(), 1);
}

TEST_F(ServerCommServiceTest, SlowIsolationLeavesAcknowledgementsFlowingAndTheReleaseFollowsIt) {
    response_->isolationMs = 4000;
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    ASSERT_EQ(service().command("isolate incident r-1 10.0.0.0/8"), "ok");
    ASSERT_EQ(service().command("deisolate over r-2"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return response_->isolating.load(); }, 5s));
    const std::string first = writeBundle("AT6000_1.dat", 1);
    const std::string second = writeBundle("AT6001_2.dat", 2);
    (void)channel_->bundleReady(first, 1);
    (void)channel_->bundleReady(second, 2);
    // Resends would start 1.2 s after the start and come every 0.3 s for a bundle 1.2 s without
    // acknowledgement: the isolation outlasts that several times.
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return !fs::exists(first) && !fs::exists(second); }, 3s))
        << "acknowledgements are read while the isolation runs";
    EXPECT_TRUE(response_->isolating.load());
    EXPECT_TRUE(response_->seen().empty());

    ASSERT_TRUE(TestSupport::waitUntil([&] { return response_->seen().size() == 2; }, 10s));
    EXPECT_EQ(response_->seen(),
              (std::vector<std::string>{"isolate incident r-1 10.0.0.0/8", "unisolate over r-2"}));
    EXPECT_EQ(frames().size(), 2u) << "nothing was resent";
}

// A connection that has stood longer than the reconnect pause and is then found dead is replaced
// at once; a reconnect order still waits the whole pause out, however long its connection stood.
// The connections' ages are read on a clock that the test moves: each stands ten minutes (less
// than the renewal age at these timings), counted from the end of the connect step, which an
// order read on the connection follows.
TEST_F(ServerCommServiceTest, DeadConnectionIsReplacedAtOnceAndAReconnectOrderWaitsThePause) {
    ChannelTimings timings = ChannelTimings::scaled(0.02);
    timings.reconnectPause = 3s;
    channel_ = makeChannel(*webSocket_, timings, manualClock_);
    // True once an order sent on the current connection has been read, and the connection has
    // then stood ten minutes.
    const auto standTenMinutes = [&](const std::string& requestId) {
        if (service().command("deisolate stand " + requestId) != "ok" ||
            !TestSupport::waitUntil(
                [&] {
                    const std::vector<std::string> seen = response_->seen();
                    return !seen.empty() && seen.back() == "unisolate stand " + requestId;
                },
                5s)) {
            return false;
        }
        manualClock_.advanceSeconds(600);
        return true;
    };
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    ASSERT_TRUE(standTenMinutes("r-1"));

    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_EQ(service().command("drop"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 2; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2500ms) << "no pause of 3 s";
    EXPECT_EQ(registration_->registrations.load(), 1);

    ASSERT_TRUE(standTenMinutes("r-2"));
    const auto ordered = std::chrono::steady_clock::now();
    ASSERT_EQ(service().command("reconnect maintenance r-3"), "ok");
    // The order's close shows in the status file while the pause lasts.
    EXPECT_TRUE(statusSays("Not Connected", 2s));
    EXPECT_EQ(connectionCount(), 2u);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return connectionCount() == 3; }, 10s));
    // The service sees the connection a moment before the channel writes its status.
    EXPECT_TRUE(statusSays("Connected to ", 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - ordered, 3s) << "the whole pause of 3 s";
    EXPECT_EQ(registration_->registrations.load(), 2);
}

// The same rule at its own timings, on the real ones: the pause is 30 s, and a connection found
// dead waits only what is left of it since the connection was made.
TEST(ChannelTimings, ReconnectPauseIsThirtySecondsLessTheAgeOfALostConnection) {
    const ChannelTimings timings;
    const struct {
        bool lostWhileRegistered;
        std::chrono::milliseconds age;
        std::chrono::milliseconds pause;
    } cases[] = {
        {false, 0ms, 30s},     // a failed connect step
        {false, 12s, 30s},     // a reconnect order, whatever the connection's age
        {true, 0ms, 30s},      // dropped at once
        {true, 12s, 18s},      // what is left of the pause
        {true, 29999ms, 1ms},  // to the millisecond
        {true, 30s, 0ms},      // stood as long as the pause: replaced at once
        {true, 45s, 0ms},      // and not a negative pause for a longer one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lostWhileRegistered) + " " + std::to_string(c.age.count()));
        EXPECT_EQ(timings.pauseBeforeConnect(c.lostWhileRegistered, c.age), c.pause);
    }
}

// Scaled timings shorten every pause by the factor, leave the network time-outs as they are, and
// never reach a period of zero, which would make the sender and the resend cycle spin.
TEST(ChannelTimings, ScaledPausesShrinkButNeverBelowOneMillisecond) {
    const ChannelTimings scaled = ChannelTimings::scaled(0.02);
    EXPECT_EQ(scaled.reconnectPause, 600ms);
    EXPECT_EQ(scaled.sendPoll, 20ms);
    EXPECT_EQ(scaled.resendAge, 1220ms);
    EXPECT_EQ(scaled.connectTimeout, 10s);
    EXPECT_EQ(scaled.readTimeout, 1s);
    EXPECT_EQ(scaled.pacingSteps, 15);

    const ChannelTimings tiny = ChannelTimings::scaled(0.0001);
    EXPECT_EQ(tiny.sendPoll, 1ms);
    EXPECT_EQ(tiny.pacingStep, 1ms);
    EXPECT_EQ(tiny.resendEntryPause, 1ms);
    EXPECT_EQ(tiny.reconnectPause, 3ms);
    const ChannelTimings none = ChannelTimings::scaled(0);
    EXPECT_EQ(none.resendCycle, 1ms);
    EXPECT_EQ(none.renewAge, 1ms);
}

// Texts that the service sends reach the log escaped: a line feed cannot start a forged line and
// a NUL cannot make the log a binary file.
TEST_F(ServerCommServiceTest, ServiceTextCannotMakeALogLineOfItsOwn) {
    const std::string forged =
        std::string("line1\n2026-01-01 00:00:00.000 E [T:1] 15 17d46:906 FORGED") + '\0' + "more";
    const auto hex = [](const std::string& bytes) {
        return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, '\0');
    };
    Schema::Server::DeIsolate deIsolate;
    deIsolate.set_reason(forged);
    deIsolate.set_request_id("r\n1");
    const std::string sendDeIsolate =
        "send " + std::to_string(Wire::wireNumber(Wire::ServerMessageKind::kDeIsolate)) + " " +
        hex(deIsolate.SerializeAsString());

    const std::optional<std::string> log = TestSupport::logLinesOf([&] {
        // A fresh client: the fixture's network thread does not live on in this child.
        std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        std::unique_ptr<ServerCommServiceImpl> channel =
            makeChannel(*webSocket, ChannelTimings::scaled(0.02));
        if (!channel->start() || service().command("wait-channel 5000") != "ok" ||
            service().command("send-text-hex " + hex(forged)) != "ok" ||
            service().command(sendDeIsolate) != "ok") {
            return;
        }
        (void)TestSupport::waitUntil([&] { return response_->seen().size() == 1; }, 5s);
        (void)channel->stop();
    });
    ASSERT_TRUE(log) << "the child did not finish";
    EXPECT_EQ(log->find('\0'), std::string::npos) << "no NUL byte in the log";
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "line1\\n2026-01-01")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "req_id: r\\n1, reason: line1\\n")) << *log;
    EXPECT_EQ(TestSupport::countMatches(*log, "\n[^\n]*FORGED"),
              TestSupport::countMatches(*log, "\n[^\n]*:(576|938) [^\n]*FORGED"))
        << "every line that shows the text is the line that reports it";
    EXPECT_EQ(TestSupport::countMatches(*log, "\nmore"), 0u);
}

TEST_F(ServerCommServiceTest, BundlesOfAnUnenrolledDeviceAreDeleted) {
    fs::remove(root() / "etc/.device.tok");
    const std::string path = writeBundle("AT5000_1.dat", 1);
    // The mark that an earlier test of this process set is cleared before each test.
    ASSERT_FALSE(isDeviceRegistered(AgentPaths::instance()));
    EXPECT_EQ(channel_->bundleReady(path, 1), 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND), 1u);

    // One that cannot be removed is logged with the system's code and text, and not counted.
    const fs::path kept = cache_ / "AT5001_1.dat";
    fs::create_directory(kept);
    TestSupport::writeWholeFile(kept / "inside", "x");
    const auto log = TestSupport::logLinesOf([&] { (void)channel_->bundleReady(kept, 1); });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(
        *log, 'E', "10 159a9:358 " + std::to_string(ENOTEMPTY) + " " + std::strerror(ENOTEMPTY) +
                       " " + kept.string()))
        << *log;
    EXPECT_EQ(channel_->bundleReady(kept, 1), 0u);
    EXPECT_TRUE(fs::exists(kept / "inside"));
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND), 1u);
}

// The channel handing its fetch orders to the agent's upload service, whose worker is not started,
// so that every order it takes stays waiting. The service outlives the channel's stop.
class FetchOrderCountTest : public ServerCommServiceTest {
protected:
    void SetUp() override {
        ServerCommServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        channel_->setFetchRequestHandler(std::make_shared<UploadFetchHandler>(uploads_));
    }

    TestSupport::RecordingSink statuses_;  // the upload service's answers to refused orders
    FileUploadImpl uploads_{statuses_, diagnostics_, [] { return nullptr; }};
};

// Every fetch order handed to the upload service counts once, taken or refused.
TEST_F(FetchOrderCountTest, EveryOrderHandedToTheUploadServiceIsCounted) {
    for (size_t i = 1; i < FileUploadImpl::kMaxWaiting; ++i) {
        auto waiting = std::make_shared<FileUpload::UploadRequest>();
        waiting->requestId = "w-" + std::to_string(i);
        ASSERT_TRUE(uploads_.enqueue(waiting).ok());
    }
    ASSERT_TRUE(channel_->start());
    ASSERT_EQ(service().command("wait-channel 5000"), "ok");
    struct Order {
        std::string command;
        size_t refusedSoFar;  // failed upload statuses posted once the order is counted
    };
    const std::vector<Order> orders = {
        {"fetch /etc/hostname r-1 look", 0},                            // the last free place
        {"fetch /etc/hostname r-2 look", 1},                            // 30 wait already
        {"fetch /etc/hostname " + std::string(257, 'i') + " look", 2},  // an id over its bound
        {"fetch /etc/hostname r-4 look", 3},
    };
    for (size_t i = 0; i < orders.size(); ++i) {
        ASSERT_EQ(service().command(orders[i].command), "ok");
        EXPECT_TRUE(TestSupport::waitUntil(
            [&] { return diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_REQUESTS) == i + 1; },
            5s))
            << orders[i].command.substr(0, 40) << ": counted "
            << diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_REQUESTS);
        EXPECT_EQ(statuses_.records().size(), orders[i].refusedSoFar)
            << orders[i].command.substr(0, 40);
    }
    // Orders are carried out in the order received: once a later release is, every fetch order
    // before it has been counted.
    ASSERT_EQ(service().command("deisolate over r-9"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            const std::vector<std::string> seen = response_->seen();
            return std::find(seen.begin(), seen.end(), "unisolate over r-9") != seen.end();
        },
        10s));
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_REQUESTS), orders.size())
        << "once each";
}

}  // namespace
}  // namespace Agent::Comms
