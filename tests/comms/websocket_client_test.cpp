// The WebSocket client against the local test service's channel: connect with the bearer token,
// bundle frames written and acknowledged, service commands read, time-outs, keep-alive, close,
// host-name checks, the proxy and the recorded-address fallback.

#include "comms/websocket_client.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comms/channel/frame_codec.h"
#include "comms/websocket/websocket_client_impl.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/text/credential_text.h"
#include "shared/string_utils.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/local_service_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

using Agent::Comms::WebSocketClient;
using namespace std::chrono_literals;

constexpr const char* kToken = "test-access-token";

std::string hex(const std::string& bytes) {
    return Agent::toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, '\0');
}

// Counts the occurrences of `text` in `json`.
size_t count(const std::string& json, const std::string& text) {
    return TestSupport::countOccurrences(json, text);
}

// Connects a fresh client to `url` in a child whose log is captured; the result is the connect's
// code.
std::optional<TestSupport::LoggedRun> connectLogged(const std::string& url) {
    return TestSupport::logLinesAndResultOf([&url] {
        auto client = WebSocketClient::create();
        const int result = client->connect(url, kToken, 10s);
        client->shutdown();
        return std::to_string(result);
    });
}

class WebSocketClientTest : public TestSupport::LocalServiceTest {
protected:
    void TearDown() override {
        if (client_) {
            client_->shutdown();
        }
        LocalServiceTest::TearDown();
    }

    WebSocketClient& client() {
        if (!client_) {
            client_ = WebSocketClient::create();
        }
        return *client_;
    }

    // The next message read, decoded; nullopt when the read does not give one.
    std::optional<Agent::Comms::ServerCommand> nextCommand(std::chrono::milliseconds timeout = 5s) {
        std::vector<char> message;
        if (client().read(timeout, message) != WebSocketClient::kOk) {
            return std::nullopt;
        }
        return Agent::Comms::parseServerFrame(message);
    }

    std::unique_ptr<WebSocketClient> client_;
};

TEST_F(WebSocketClientTest, ConnectsWithTheBearerTokenAndRecordsThePeerAddress) {
    WebSocketClient::setUserAgent("vellacourts-ombrel/1.2.27 (linux;x86_64;Test)");
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    EXPECT_TRUE(client().isConnected());
    const std::string channel = service().command("channel");
    EXPECT_NE(channel.find("\"authorization\":\"Bearer test-access-token\""), std::string::npos)
        << channel;
    EXPECT_NE(channel.find("\"user_agent\":\"vellacourts-ombrel/1.2.27 (linux;x86_64;Test)\""),
              std::string::npos)
        << channel;
    EXPECT_NE(channel.find("\"target\":\"/channel\""), std::string::npos) << channel;
    WebSocketClient::setUserAgent("");

    const std::string record =
        TestSupport::readWholeFile(root() / "var/status/.resolved_addresses_websock");
    EXPECT_NE(record.find("domain_name=wss.vellacourts.com\n"), std::string::npos) << record;
    EXPECT_NE(record.find("ipv4_address_list=127.0.0.1\n"), std::string::npos) << record;

    // The same host at the same address is not written again (the connect returns after the
    // open has recorded what it records).
    std::filesystem::remove(root() / "var/status/.resolved_addresses_websock");
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    EXPECT_FALSE(std::filesystem::exists(root() / "var/status/.resolved_addresses_websock"));
}

TEST_F(WebSocketClientTest, WrongTokenOrUnknownHostFailsTheConnect) {
    EXPECT_EQ(client().connect(service().wssUrl(), "not-the-token", 10s), WebSocketClient::kFailed);
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(client().connect("wss://nowhere.vellacourts.com:1/channel", kToken, 10s),
              WebSocketClient::kFailed);
    EXPECT_EQ(client().connect("not a url", kToken, 10s), WebSocketClient::kSetupFailed);
    EXPECT_EQ(service().command("channel").find("\"open\":true"), std::string::npos);
}

TEST_F(WebSocketClientTest, BundleFramesAreCheckedAndAcknowledged) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    const std::string bundle = TestSupport::makeBundleBytes(25);
    const std::string good = TestSupport::bundleMessage(bundle, 25, 41);
    ASSERT_EQ(client().write(good.data(), good.size()), WebSocketClient::kOk);
    auto ack = nextCommand();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, Wire::ServerMessageKind::kBundleAck);
    EXPECT_EQ(ack->seqnum, 41u);
    EXPECT_EQ(ack->errcode, 0);

    // A bundle whose checksum does not match is acknowledged with an error code.
    std::string bad = TestSupport::bundleMessage(bundle, 25, 42);
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    ASSERT_EQ(client().write(bad.data(), bad.size()), WebSocketClient::kOk);
    ack = nextCommand();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seqnum, 42u);
    EXPECT_EQ(ack->errcode, 3);
    EXPECT_EQ(ack->msg, "checksum mismatch");

    const std::string channel = service().command("channel");
    EXPECT_NE(
        channel.find("{\"valid\":true,\"error\":\"\",\"seqnum\":41,\"count\":25,\"items\":25"),
        std::string::npos)
        << channel;
    EXPECT_EQ(client().write(good.data(), 0), WebSocketClient::kNothing);
}

TEST_F(WebSocketClientTest, ServiceCommandsAreReadInOrderAndBadFramesDoNotEndTheChannel) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(service().command("isolate incident r-1 10.0.0.0/8 192.168.0.0/16"), "ok");
    ASSERT_EQ(service().command("send-raw 0500000004000200"), "ok");  // version 2
    ASSERT_EQ(service().command("send-text hello"), "ok");
    ASSERT_EQ(service().command("send 4 0a0161"), "ok");  // reconnect, reason "a"
    ASSERT_EQ(service().command("fetch /var/log/syslog r-2 triage"), "ok");

    auto command = nextCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kIsolate);
    EXPECT_EQ(command->exclusionValues, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
    // The bad prefix is delivered (the codec refuses it) and the text message never is.
    std::vector<char> raw;
    ASSERT_EQ(client().read(5s, raw), WebSocketClient::kOk);
    EXPECT_FALSE(Agent::Comms::parseServerFrame(raw));
    command = nextCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kReconnect);
    EXPECT_EQ(command->reason, "a");
    command = nextCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->type, Wire::ServerMessageKind::kFetchRequest);
    EXPECT_EQ(command->path, "/var/log/syslog");
    EXPECT_TRUE(client().isConnected());

    std::vector<char> none;
    EXPECT_EQ(client().read(300ms, none), WebSocketClient::kTimeout);
}

// Whether the thread of this process is asleep in the kernel (state S of its stat line), as a
// thread waiting on a condition is.
bool threadSleeps(pid_t thread) {
    if (thread == 0) {
        return false;
    }
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST_F(WebSocketClientTest, MessagesOutliveTheConnectionAndAClosingPeerWakesTheReader) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(service().command("reconnect first r-1"), "ok");
    ASSERT_EQ(service().command("reconnect second r-2"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil(
        [this] { return count(service().command("channel"), "\"open\":true") == 1; }, 30s));
    // The close goes out behind the two messages on the same connection: no pause lets them
    // arrive first.
    ASSERT_EQ(service().command("close 1001 going-away"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([this] { return !client().isConnected(); }, 30s));
    // The connection counts as gone once its close has run; until then a send is refused.
    ASSERT_TRUE(TestSupport::waitUntil(
        [this] { return client().write("x", 1) == WebSocketClient::kNotConnected; }, 30s));

    auto command = nextCommand(0ms);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->reason, "first");
    command = nextCommand(0ms);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->reason, "second");
    std::vector<char> message;
    EXPECT_EQ(client().read(1s, message), WebSocketClient::kNotConnected);

    // A reader waiting when the peer closes wakes with nothing. The close is sent once the
    // reader's thread is seen asleep in its read, which nothing but the close can end before its
    // time; a read that had not begun by then would answer that no connection is open.
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    std::atomic<pid_t> readerThread{0};
    int outcome = -1;
    std::chrono::steady_clock::duration took{};
    std::thread reader([&] {
        std::vector<char> nothing;
        readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        const auto start = std::chrono::steady_clock::now();
        outcome = client().read(30s, nothing);
        took = std::chrono::steady_clock::now() - start;
    });
    const bool waiting =
        TestSupport::waitUntil([&] { return threadSleeps(readerThread.load()); }, 30s);
    EXPECT_TRUE(waiting) << "the reader's thread was never seen waiting";
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(service().command("close"), "ok");
    reader.join();
    EXPECT_EQ(outcome, WebSocketClient::kNothing);
    EXPECT_LT(took, 25s) << "the close did not wake the reader";
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 20s);
    EXPECT_EQ(client().read(1s, message), WebSocketClient::kNotConnected);
}

TEST_F(WebSocketClientTest, TextFramesAreLoggedOnOneEscapedLineAndNeverRead) {
    const std::string url = service().wssUrl();
    const auto logged = TestSupport::logLinesAndResultOf([this, &url] {
        auto client = WebSocketClient::create();
        std::string result = std::to_string(client->connect(url, kToken, 10s));
        // A forged log line after a line feed, then a NUL.
        const std::string text =
            std::string("line1\n2026-01-01 00:00:00.000 E [T:1] 15 17d46:906 FORGED\n") + '\0' +
            "more";
        (void)service().command("send-text-hex " + hex(text));
        (void)service().command("send-raw 00");  // a binary message marks the end
        std::vector<char> message;
        result += " " + std::to_string(client->read(5s, message));
        client->shutdown();
        return result;
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 0") << logged->log;
    EXPECT_EQ(logged->log.find("\n2026-01-01"), std::string::npos) << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'W',
                                        "18 1361c:576 line1\\n2026-01-01 00:00:00.000 E [T:1] 15 "
                                        "17d46:906 FORGED\\n\\0more"))
        << logged->log;
    EXPECT_EQ(logged->log.find('\0'), std::string::npos);
}

TEST_F(WebSocketClientTest, ManyTextFramesGiveAFewLinesAndABoundedLog) {
    // Each text frame used to write its own warning: 5,000 of them wrote megabytes of log.
    constexpr int kFrames = 5000;
    const std::string url = service().wssUrl();
    const std::string frames =
        "send-texts " + std::to_string(kFrames) + " " + std::string(500, 't');
    const auto logged = TestSupport::logLinesAndResultOf(
        [&] {
            auto client = WebSocketClient::create();
            std::string result = std::to_string(client->connect(url, kToken, 10s));
            const std::string sent = service().command(frames);
            if (sent != "ok") {
                result += " send: " + sent;
            }
            (void)service().command("send-raw 00");  // a binary message marks the end
            std::vector<char> message;
            result += " " + std::to_string(client->read(20s, message));
            client->shutdown();
            return result;
        },
        4);  // info and above: the trace line of every message is not the one in question
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 0") << logged->log.substr(0, 2000);
    const size_t written = TestSupport::countOccurrences(logged->log, "1361c:576 ttt");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 5u);
    EXPECT_LT(logged->log.size(), 64u * 1024);
}

TEST_F(WebSocketClientTest, MessageOverTheLibrarysLimitEndsTheConnectionUnread) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(service().command("send-zeros 32000001"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([this] { return !client().isConnected(); }, 10s));
    // The link is seen down as soon as the close begins; a read made before the close completes
    // sees it end, with no message. Either way nothing of the message is read.
    std::vector<char> message;
    int result = client().read(1s, message);
    if (result == WebSocketClient::kNothing) {
        result = client().read(1s, message);
    }
    EXPECT_EQ(result, WebSocketClient::kNotConnected);
    EXPECT_TRUE(message.empty());
}

TEST_F(WebSocketClientTest, MissingPongIsAFailureReportedOnce) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(service().command("pongs off"), "ok");
    EXPECT_TRUE(client().isConnected());  // the first check sends a ping
    ASSERT_TRUE(TestSupport::waitUntil([this] { return !client().isConnected(); }, 8s));
    std::vector<char> message;
    EXPECT_EQ(client().read(1s, message), WebSocketClient::kFailed);
    EXPECT_EQ(client().read(300ms, message), WebSocketClient::kTimeout);
}

TEST_F(WebSocketClientTest, KeepAlivePingGoesOutOnlyOnceTheLastIsElevenSecondsOld) {
    TestSupport::ManualClock clock;
    Agent::Comms::WebSocketClientImpl client(AgentPaths::instance(), clock);
    ASSERT_EQ(client.connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    EXPECT_TRUE(client.isConnected());  // the first check pings
    clock.advanceSeconds(10);
    EXPECT_TRUE(client.isConnected());
    clock.advanceSeconds(1);
    EXPECT_TRUE(client.isConnected());
    // The acknowledgement of a later frame: every ping sent before it has arrived.
    const std::string frame = TestSupport::bundleMessage(TestSupport::makeBundleBytes(1), 1, 7);
    ASSERT_EQ(client.write(frame.data(), frame.size()), WebSocketClient::kOk);
    std::vector<char> ack;
    ASSERT_EQ(client.read(5s, ack), WebSocketClient::kOk);
    const std::string channel = service().command("channel");
    EXPECT_EQ(count(channel, "\"pings\":2"), 1u) << channel;
}

TEST_F(WebSocketClientTest, ConnectGivesUpOnAPeerThatSaysNothing) {
    const std::string url =
        "wss://wss.vellacourts.com:" + std::to_string(service().silentPort()) + "/channel";
    // A wait shorter than the handshake's limit ends first.
    EXPECT_EQ(client().connect(url, kToken, 1s), WebSocketClient::kTimeout);
    const auto start = std::chrono::steady_clock::now();
    const int result = client().connect(url, kToken, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    // The library's own TLS handshake limit (5 s) ends it before the 10 s wait does.
    EXPECT_EQ(result, WebSocketClient::kFailed);
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 20s);
}

TEST_F(WebSocketClientTest, SecondConnectClosesTheFirstAndDisconnectWaitsForTheClose) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_TRUE(TestSupport::waitUntil(
        [this] { return count(service().command("channel"), "\"open\":false") == 1; }, 30s))
        << service().command("channel");
    EXPECT_EQ(count(service().command("channel"), "\"open\":true"), 1u);

    EXPECT_EQ(client().disconnect(), WebSocketClient::kOk);
    EXPECT_TRUE(TestSupport::waitUntil(
        [this] { return count(service().command("channel"), "\"open\":false") == 2; }, 30s));
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(client().disconnect(), WebSocketClient::kOk);

    // The shutdown's close completes before the network thread stops.
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    client().shutdown();
    ASSERT_TRUE(TestSupport::waitUntil(
        [this] { return count(service().command("channel"), "\"open\":false") == 3; }, 30s));
    const std::string channel = service().command("channel");
    EXPECT_EQ(count(channel, "\"close_code\":1000,\"close_reason\":\"agent disconnecting\""),
              3u)
        << channel;
}

TEST_F(WebSocketClientTest, ConnectionThatOpensAfterItsConnectGaveUpIsClosed) {
    // A wait of 0 ms ends before the handshake does, but on a busy host the caller may be held
    // until the handshake is done: such a connect opened in time, so it is closed and tried again.
    // The next connect supersedes the connection whose connect gave up.
    // A connect that gives up on the host's name tries the address recorded at an earlier open
    // next, a second connection to supersede: without a record each connect makes one.
    const auto connectAtOnce = [this] {
        std::filesystem::remove(root() / "var/status/.resolved_addresses_websock");
        return client().connect(service().wssUrl(), kToken, 0ms);
    };
    std::size_t closedBefore = 0;
    int result = connectAtOnce();
    for (int tries = 1; result == WebSocketClient::kOk && tries < 20; ++tries) {
        ASSERT_EQ(client().disconnect(), WebSocketClient::kOk);
        ++closedBefore;
        result = connectAtOnce();
    }
    ASSERT_EQ(result, WebSocketClient::kTimeout);
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_TRUE(TestSupport::waitUntil(
        [this, closedBefore] {
            return count(service().command("channel"), "\"open\":false") == closedBefore + 1;
        },
        30s))
        << service().command("channel");
    const std::string channel = service().command("channel");
    EXPECT_EQ(count(channel, "\"open\":true"), 1u) << channel;
    EXPECT_EQ(count(channel, "\"close_reason\":\"agent reconnecting\""), 1u) << channel;
}

TEST_F(WebSocketClientTest, FallsBackToTheRecordedAddressOfTheSameHost) {
    ASSERT_EQ(client().connect(service().wssUrl(), kToken, 10s), WebSocketClient::kOk);
    ASSERT_EQ(client().disconnect(), WebSocketClient::kOk);
    ASSERT_TRUE(TestSupport::setPrivateNames({}));

    const std::string url = service().wssUrl();
    const auto logged = connectLogged(url);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0") << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'T',
                                        "18 1361c:139 host=wss.vellacourts.com, ip=127.0.0.1"))
        << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(
        logged->log, 'I', "18 1361c:321 wss://127.0.0.1:" + std::to_string(service().wssPort())))
        << logged->log;
    // The request through the address still names the service's host.
    const std::string channel = service().command("channel");
    EXPECT_EQ(count(channel,
                    "\"host\":\"wss.vellacourts.com:" + std::to_string(service().wssPort()) + "\""),
              2u)
        << channel;
    EXPECT_EQ(channel.find("\"host\":\"127.0.0.1"), std::string::npos) << channel;
    // A connection made to an address names no host to record: the record stays the name's.
    const std::string record =
        TestSupport::readWholeFile(root() / "var/status/.resolved_addresses_websock");
    EXPECT_NE(record.find("domain_name=wss.vellacourts.com\n"), std::string::npos) << record;

    // Another host name has no record to fall back to.
    EXPECT_EQ(client().connect(
                  "wss://reg.vellacourts.com:" + std::to_string(service().wssPort()) + "/channel",
                  kToken, 10s),
              WebSocketClient::kFailed);
}

TEST_F(WebSocketClientTest, SecretsStayOutOfTheLogAtEveryLevel) {
    const std::string url = service().wssUrl();
    const auto logged = TestSupport::logLinesAndResultOf([&url] {
        auto client = WebSocketClient::create();
        std::string result = std::to_string(client->connect(url, kToken, 10s));
        std::vector<char> message;
        result += " " + std::to_string(client->read(200ms, message));
        result += " " + std::to_string(client->disconnect());
        client->shutdown();
        return result;
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 6 0") << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'I', "18 1361c:594 connection established"))
        << logged->log;
    EXPECT_EQ(logged->log.find(kToken), std::string::npos) << logged->log;
}

class WebSocketClientOtherNameTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "other.vellacourts.com"};
    }
};

TEST_F(WebSocketClientOtherNameTest, CertificateForAnotherNameIsRefusedAlsoThroughTheRecord) {
    const std::string url = service().wssUrl();
    const auto logged = connectLogged(url);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "8");
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 ed3a:64 hostname mismatch 0"))
        << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "18 1361c:695 ")) << logged->log;

    ASSERT_TRUE(Agent::writeResolvedAddresses(".resolved_addresses_websock", "wss.vellacourts.com",
                                              "127.0.0.1")
                    .ok());
    ASSERT_TRUE(TestSupport::setPrivateNames({}));
    auto client = WebSocketClient::create();
    EXPECT_EQ(client->connect(url, kToken, 10s), WebSocketClient::kFailed);
    client->shutdown();
    EXPECT_EQ(service().command("channel").find("\"open\":true"), std::string::npos);
}

class WebSocketClientAddressTest : public TestSupport::LocalServiceTest {
protected:
    // The certificate names the address too, so that a connection to the address opens.
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "wss.vellacourts.com", "--name", "127.0.0.1"};
    }
};

TEST_F(WebSocketClientAddressTest, ConnectionToAnAddressRecordsNoAddress) {
    const auto logged =
        connectLogged("wss://127.0.0.1:" + std::to_string(service().wssPort()) + "/channel");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0") << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'T', "18 1361c:86 127.0.0.1")) << logged->log;
    // The open records before the connect returns: no file now means none written.
    EXPECT_FALSE(std::filesystem::exists(root() / "var/status/.resolved_addresses_websock"));
}

class WebSocketClientProxyTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--proxy-auth", "tester:Pr0xyPass"};
    }
    void TearDown() override {
        ::unsetenv("https_proxy");
        LocalServiceTest::TearDown();
    }
};

TEST_F(WebSocketClientProxyTest, ChannelGoesThroughTheProxyWithBasicCredentials) {
    enableProxy(true);
    ::setenv("https_proxy",
             ("http://tester:Pr0xyPass@127.0.0.1:" + std::to_string(service().proxyPort())).c_str(),
             1);
    const std::string url = service().wssUrl();
    const auto logged = connectLogged(url);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0") << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'D',
                                        "02 1361c:264 http://tester:*********@127.0.0.1:"))
        << logged->log;
    EXPECT_EQ(logged->log.find("Pr0xyPass"), std::string::npos) << logged->log;
    EXPECT_EQ(logged->log.find(Agent::base64Encode("tester:Pr0xyPass")), std::string::npos);
    EXPECT_EQ(logged->log.find(kToken), std::string::npos);

    const std::string requests = service().command("proxy-requests");
    EXPECT_NE(requests.find("CONNECT wss.vellacourts.com:" + std::to_string(service().wssPort())),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("Basic " + Agent::base64Encode("tester:Pr0xyPass")), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("\"status\":200"), std::string::npos) << requests;

    // Wrong credentials: the proxy refuses the tunnel and the connect fails without a TLS
    // handshake.
    ::setenv("https_proxy",
             ("http://tester:Wrong@127.0.0.1:" + std::to_string(service().proxyPort())).c_str(), 1);
    const auto refused = connectLogged(url);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, "8") << refused->log;
    EXPECT_NE(service().command("proxy-requests").find("\"status\":407"), std::string::npos);
    // Said once (no second attempt through the recorded address, which would meet the same
    // proxy), and no TLS handshake is tried.
    EXPECT_EQ(TestSupport::countOccurrences(refused->log, "Proxy connection error: 407"), 1u)
        << refused->log;
    EXPECT_EQ(TestSupport::countOccurrences(refused->log, "1361c:695"), 1u) << refused->log;
    EXPECT_EQ(refused->log.find("handshake"), std::string::npos) << refused->log;
    EXPECT_EQ(refused->log.find("ed3a:6"), std::string::npos) << refused->log;
}

}  // namespace
