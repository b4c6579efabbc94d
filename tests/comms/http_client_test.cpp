// The HTTPS client against the local test service: requests and answers, certificate and host-name
// checks, the CONNECT proxy, deadlines and the recorded-address fallback.

#include "comms/http_client.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "comms/http/http_client_impl.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/local_service_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/private_network.h"
#include "tests/support/scoped_socket.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

using Agent::Comms::HttpClient;
using Agent::Comms::HttpDeadlines;

std::string resultText(const Result& result) {
    return std::to_string(result.code) + " " + result.message;
}

// One GET of `url` on a fresh client: "<code> <message>" of the first failure, or
// "status <n> <body>".
std::string fetch(const std::string& url, const HttpDeadlines& deadlines = HttpDeadlines{}) {
    const auto client = HttpClient::create(deadlines);
    Result result = client->connect(url, false);
    if (!result.ok()) {
        return resultText(result);
    }
    if (!(result = client->get("*/*")).ok()) {
        return resultText(result);
    }
    std::string body;
    int status = 0;
    if (!(result = client->readResponse(body, status)).ok()) {
        return resultText(result);
    }
    return "status " + std::to_string(status) + " " + body;
}

// The system's clock, whose monotonic reading the test can hold still and then let run on from
// where it stood: time that passes while it is held counts for nothing. Threads: one.
class HeldClock final : public Agent::Clock {
public:
    int64_t realtimeNs() const override { return Agent::Clock::system().realtimeNs(); }
    int64_t coarseRealtimeNs() const override { return Agent::Clock::system().coarseRealtimeNs(); }
    int64_t monotonicNs() const override {
        return held_ ? heldAt_ : Agent::Clock::system().monotonicNs() - lostNs_;
    }

    void hold() {
        heldAt_ = monotonicNs();
        held_ = true;
    }
    void release() {
        lostNs_ = Agent::Clock::system().monotonicNs() - heldAt_;
        held_ = false;
    }

private:
    bool held_ = false;
    int64_t heldAt_ = 0;
    int64_t lostNs_ = 0;
};

class HttpClientTest : public TestSupport::LocalServiceTest {};

TEST_F(HttpClientTest, RequestsCarryTheAgentHeadersInTheirOrder) {
    HttpClient::setUserAgent("vellacourts-ombrel/1.2.27 (linux;x86_64;Test)");
    const auto client = HttpClient::create();
    client->setHeader("X-Extra", "1");
    client->setHeader("X-Extra", "2");
    client->setHeader("Accept", "text/second");
    ASSERT_EQ(resultText(client->connect(service().httpsUrl("/echo/agent"), false)), "0 ");

    std::string body;
    int status = 0;
    ASSERT_TRUE(client->post("{\"a\":1}", "application/json").ok());
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body,
              "POST /echo/agent\n"
              "Host: reg.vellacourts.com\n"
              "Content-Type: application/json\n"
              "Accept: application/json\n"
              "Accept: text/second\n"
              "X-Extra: 2\n"
              "User-Agent: vellacourts-ombrel/1.2.27 (linux;x86_64;Test)\n"
              "Content-Length: 7\n"
              "\n"
              "{\"a\":1}");
    // The hello named the host, so that a server of many names can show the right certificate.
    EXPECT_NE(service().command("http-requests").find("\"server_name\":\"reg.vellacourts.com\""),
              std::string::npos);

    // Same connection: an empty PUT or POST says its length is 0, a GET says nothing about a
    // length.
    ASSERT_TRUE(client->put("", "binary/octet-stream").ok());
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_NE(body.find("Content-Length: 0\n"), std::string::npos) << body;
    EXPECT_EQ(body.rfind("PUT /echo/agent\n", 0), 0u) << body;
    ASSERT_TRUE(client->post("", "application/json").ok());
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_NE(body.find("Content-Length: 0\n"), std::string::npos) << body;
    EXPECT_EQ(body.rfind("POST /echo/agent\n", 0), 0u) << body;

    HttpClient::setUserAgent("");
    ASSERT_TRUE(client->get("*/*").ok());
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_EQ(body.find("Content-Length"), std::string::npos) << body;
    EXPECT_EQ(body.find("User-Agent"), std::string::npos) << body;
    EXPECT_NE(body.find("Accept: */*\n"), std::string::npos) << body;
}

TEST_F(HttpClientTest, AnswersKeepStatusFirstHeaderValuesAndDecodedChunks) {
    const auto client = HttpClient::create();
    std::string body;
    int status = 0;
    const auto exchange = [&](const std::string& path) {
        EXPECT_TRUE(client->connect(service().httpsUrl(path), false).ok()) << path;
        EXPECT_TRUE(client->get("*/*").ok()) << path;
        return client->readResponse(body, status);
    };

    EXPECT_TRUE(exchange("/status/404").ok());
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "status 404");

    EXPECT_TRUE(exchange("/chunked").ok());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "first chunk;second chunk");
    EXPECT_EQ(client->responseHeaders().count("Content-Length"), 0u);

    EXPECT_TRUE(exchange("/etag").ok());
    EXPECT_EQ(client->responseHeaders().at("ETag"), "\"first\"");
    EXPECT_EQ(client->responseHeaders().at("etag"), "\"lower\"");

    EXPECT_TRUE(exchange("/download/3000000").ok());
    ASSERT_EQ(body.size(), 3000000u);
    EXPECT_EQ(static_cast<unsigned char>(body[2999999]), 2999999u % 251);

    // A body beyond 500 MiB is refused; what the last complete answer left stays.
    status = 0;
    const Result huge = exchange("/huge");
    EXPECT_EQ(huge.code, -9) << huge.message;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client->responseHeaders().at("Content-Length"), "3000000");
}

TEST_F(HttpClientTest, AnAnswerPastTheClientsBoundEndsAtTheBound) {
    // A chunk line or a trailer that never ends counts as much as a body: all that one answer
    // brings beyond its head stays within the bound, and the read ends there, not at a deadline.
    constexpr uint64_t kBound = 1 << 20;
    const std::string over = "-9 answer of more than 1048576 bytes";
    const struct {
        const char* path;
        std::string outcome;  // the start of the result's text
    } cases[] = {
        {"/endless/trailer", over},
        {"/endless/extension", over},
        {"/download/1048577", over},
        {"/download/1048576", "status 200"},  // the bound is the body's, the head aside
        // The head has a bound of its own, 8 KiB, whatever the client's bound.
        {"/head/9000", "-9 header limit exceeded"},
        {"/head/8000", "status 200"},
        // The exact edge: with this service's other fields, the parser's bound of 8192 takes a
        // filler of 8178 bytes and no more (it counts the head its own way).
        {"/head/8178", "status 200"},
        {"/head/8179", "-9 header limit exceeded"},
    };
    for (const auto& c : cases) {
        const auto client = HttpClient::create(HttpDeadlines{}, kBound);
        const auto start = std::chrono::steady_clock::now();
        std::string outcome = resultText(client->connect(service().httpsUrl(c.path), false));
        std::string body;
        int status = 0;
        if (outcome == "0 " && (outcome = resultText(client->get("*/*"))) == "0 ") {
            const Result read = client->readResponse(body, status);
            outcome = read.ok() ? "status " + std::to_string(status) : resultText(read);
        }
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.path << ": " << outcome;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.path;
    }
}

TEST_F(HttpClientTest, APortThatNeverAnswersIsGivenUpOnAfterTenSeconds) {
    // A listener whose accept queue is full drops every further connection request unanswered,
    // so the client's TCP connect runs into its own deadline, 10 s, and no further.
    TestSupport::ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = TestSupport::ipv4Address("127.0.0.1", 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    TestSupport::ScopedFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const auto start = std::chrono::steady_clock::now();
    const Result result = HttpClient::create()->connect("https://127.0.0.1:" + port + "/", false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.code, -5) << result.message;
    EXPECT_EQ(result.message, "Operation canceled,127.0.0.1:" + port);
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(HttpClientTest, TheDefaultBoundOfAnAnswersBodyIs500MiB) {
    // The service announces the length in the head and then closes: a length past the bound is
    // refused as soon as the head is read, one at the bound is waited for.
    const struct {
        const char* path;
        const char* outcome;
    } cases[] = {
        {"/length/524288001", "-9 answer of more than 524288000 bytes"},
        {"/length/524288000", "-9 partial message"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch(service().httpsUrl(c.path)), c.outcome) << c.path;
    }
}

// An answer that has no body by its status, whose head announces one all the same: the length
// it announces is read and held against the body it brought.
TEST_F(HttpClientTest, AnAnnouncedLengthThatIsNotTheBodysIsAFailedRead) {
    const struct {
        const char* path;
        const char* outcome;
    } cases[] = {
        {"/no-content/5", "-9 5 != 0"},
        {"/no-content/0", "status 204"},
    };
    for (const auto& c : cases) {
        const auto client = HttpClient::create();
        ASSERT_TRUE(client->connect(service().httpsUrl(c.path), false).ok()) << c.path;
        ASSERT_TRUE(client->get("*/*").ok()) << c.path;
        std::string body = "kept";
        int status = 0;
        const Result read = client->readResponse(body, status);
        EXPECT_EQ(read.ok() ? "status " + std::to_string(status) : resultText(read), c.outcome)
            << c.path;
    }
}

// A "Content-Length" that is no unsigned decimal number is an unreadable length (-10, logged at
// 754), whether the parser refuses it or takes it; a head whose framing conflicts is a failed read
// like any other (-9, logged at 734).
TEST_F(HttpClientTest, AnAnnouncedLengthThatIsNoNumberIsUnreadable) {
    const struct {
        const char* fields;  // the head's fields, escaped for the target
        const char* outcome;
    } cases[] = {
        {"Content-Length:%203", "status 200 abc"},
        {"Content-Length:%20abc", "-10 bad Content-Length"},
        {"Content-Length:%2012345678901234567890123", "-10 bad Content-Length"},  // past 64 bits
        {"Content-Length:%20+3", "-10 bad Content-Length"},
        // A list of equal lengths passes the parser; it is still no single number.
        {"Content-Length:%203,%203", "-10 stoull"},
        {"Transfer-Encoding:%20chunked%0D%0AContent-Length:%203", "-9 bad Content-Length"},
        {"Content-Length:%203%0D%0AContent-Length:%204", "-9 bad Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string url = service().httpsUrl("/fields/" + std::string(c.fields));
        const auto run = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, c.outcome);
        const std::string message = run->result.substr(run->result.find(' ') + 1);
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'E', "02 eb73:754 " + message),
                  run->result.rfind("-10 ", 0) == 0)
            << run->log;
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'E', "02 eb73:734 ec:" + message),
                  run->result.rfind("-9 ", 0) == 0)
            << run->log;
    }
}

TEST_F(HttpClientTest, ARequestThePeerStopsTakingFailsItsWrite) {
    // The service reads the head and drops the connection: the rest of the body cannot be
    // written, and the write's failure is -8, not an answer's.
    const auto client = HttpClient::create();
    ASSERT_EQ(resultText(client->connect(service().httpsUrl("/closed-early"), false)), "0 ");
    const Result sent = client->post(std::string(size_t{32} << 20, 'b'), "binary/octet-stream");
    EXPECT_EQ(sent.code, -8) << sent.message;
    EXPECT_FALSE(sent.message.empty());
}

TEST_F(HttpClientTest, UnconnectedClientRefusesWithoutSending) {
    const auto client = HttpClient::create();
    std::string body = "kept";
    int status = 7;
    EXPECT_EQ(resultText(client->get("*/*")), "-7 ");
    EXPECT_EQ(resultText(client->post("x", "application/json")), "-7 ");
    EXPECT_EQ(resultText(client->readResponse(body, status)), "-7 ");
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(status, 7);
    client->disconnect();
    client->disconnect();
    EXPECT_TRUE(client->responseHeaders().empty());

    EXPECT_EQ(resultText(client->connect("reg.vellacourts.com/no-scheme", false)),
              "-1 reg.vellacourts.com/no-scheme");
    EXPECT_EQ(client->connect("https://nowhere.vellacourts.com/", false).code, -4);
}

TEST_F(HttpClientTest, DisconnectClosesTlsAndTheClientConnectsAgain) {
    const auto logged = TestSupport::logLinesAndResultOf([this] {
        const auto client = HttpClient::create();
        std::string text = resultText(client->connect(service().httpsUrl("/echo"), false));
        client->disconnect();
        client->disconnect();
        text += "|" + resultText(client->get("*/*"));
        text += "|" + resultText(client->connect(service().httpsUrl("/echo"), false));
        text += "|" + resultText(client->get("*/*"));
        std::string body;
        int status = 0;
        text += "|" + resultText(client->readResponse(body, status));
        return text;  // the client's release closes the second connection
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 |-7 |0 |0 |0 ");
    const std::string& log = logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'I', "02 eb73:572 Connected to reg.vellacourts.com:"))
        << log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'D', "02 eb73:340 completed")) << log;
    EXPECT_TRUE(TestSupport::hasLogLine(log, 'D',
                                        "02 ed3a:60 Subject: /O=ombrel test service/"
                                        "CN=reg.vellacourts.com Issuer: "))
        << log;
    size_t closes = 0;
    for (size_t at = log.find(":623 client disconnected"); at != std::string::npos;
         at = log.find(":623 client disconnected", at + 1)) {
        ++closes;
    }
    EXPECT_EQ(closes, 2u) << log;
    EXPECT_EQ(log.find(":612 network error"), std::string::npos) << log;
}

TEST_F(HttpClientTest, PeerGoneWithoutItsCloseAlertIsTracedNotReportedAsAnError) {
    const auto logged = TestSupport::logLinesAndResultOf([this] {
        const auto client = HttpClient::create();
        std::string text = resultText(client->connect(service().httpsUrl("/abrupt"), false));
        text += "|" + resultText(client->get("*/*"));
        std::string body;
        int status = 0;
        text += "|" + resultText(client->readResponse(body, status)) + body;
        client->disconnect();
        return text;
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 |0 |0 abrupt");
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'T', "10 eb73:608 ")) << logged->log;
    EXPECT_EQ(logged->log.find(":612 network error"), std::string::npos) << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'I', "02 eb73:623 client disconnected"))
        << logged->log;
}

// A peer that never answers the close alert holds a disconnect for the 3 s of the close, no
// longer.
TEST_F(HttpClientTest, ACloseAlertThatIsNeverAnsweredIsWaitedForThreeSeconds) {
    ASSERT_EQ(HttpDeadlines{}.tlsClose, std::chrono::milliseconds(3000));
    const auto client = HttpClient::create(HttpDeadlines{});
    ASSERT_EQ(resultText(client->connect(service().httpsUrl("/no-close"), false)), "0 ");
    ASSERT_EQ(resultText(client->get("*/*")), "0 ");
    std::string body;
    int status = 0;
    ASSERT_EQ(resultText(client->readResponse(body, status)), "0 ");
    ASSERT_EQ(body, "no-close");
    const auto start = std::chrono::steady_clock::now();
    client->disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(3000));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(resultText(client->get("*/*")), "-7 ");
}

TEST_F(HttpClientTest, ReconnectToAnUnresolvableHostKeepsTheOldConnection) {
    const auto client = HttpClient::create();
    ASSERT_TRUE(client->connect(service().httpsUrl("/echo/old"), false).ok());
    const Result failed = client->connect("https://nowhere.vellacourts.com/x", false);
    EXPECT_EQ(failed.code, -4);
    EXPECT_NE(failed.message.find(",nowhere.vellacourts.com:443"), std::string::npos)
        << failed.message;
    std::string body;
    int status = 0;
    ASSERT_TRUE(client->get("*/*").ok());
    ASSERT_TRUE(client->readResponse(body, status).ok());
    EXPECT_EQ(body.rfind("GET /echo/old\n", 0), 0u) << body;
}

TEST_F(HttpClientTest, FallsBackToTheRecordedAddressAndChecksTheOriginalName) {
    const std::string url = service().httpsUrl("/echo/fallback");
    const std::filesystem::path record = root() / "var/status/.resolved_addresses_httpclient";
    {
        const auto client = HttpClient::create();
        ASSERT_TRUE(client->connect(url, false).ok());
    }
    EXPECT_FALSE(std::filesystem::exists(record)) << "recorded only when the caller asks";
    {
        const auto client = HttpClient::create();
        ASSERT_TRUE(client->connect(url, true).ok());
    }
    const std::string text = TestSupport::readWholeFile(record);
    EXPECT_NE(text.find("domain_name=reg.vellacourts.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ipv4_address_list=127.0.0.1\n"), std::string::npos) << text;

    // An unchanged resolution is not written again.
    std::filesystem::remove(record);
    {
        const auto client = HttpClient::create();
        ASSERT_TRUE(client->connect(url, true).ok());
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(Agent::writeResolvedAddresses(".resolved_addresses_httpclient",
                                              "reg.vellacourts.com", "127.0.0.1,::1")
                    .ok());

    // The name stops resolving: the first recorded address is used, and the server's
    // certificate (which names no address) is still checked against reg.vellacourts.com.
    ASSERT_TRUE(TestSupport::setPrivateNames({}));
    const auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("status 200 GET /echo/fallback\nHost: reg.vellacourts.com\n", 0),
              0u)
        << logged->result;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'T',
                                        "02 eb73:268 host=reg.vellacourts.com, ip=127.0.0.1"))
        << logged->log;

    // A record of another host does not help.
    const std::string other =
        "https://wss.vellacourts.com:" + std::to_string(service().httpsPort()) + "/echo";
    const auto refused = TestSupport::logLinesAndResultOf([&other] { return fetch(other); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result.rfind("-4 ", 0), 0u) << refused->result;
    EXPECT_TRUE(TestSupport::hasLogLine(refused->log, 'T',
                                        "02 eb73:254 wss.vellacourts.com reg.vellacourts.com"))
        << refused->log;
}

TEST_F(HttpClientTest, HandshakeDeadlineHoldsAgainstAPeerThatSaysNothing) {
    const std::string url =
        "https://reg.vellacourts.com:" + std::to_string(service().silentPort()) + "/";
    const auto start = std::chrono::steady_clock::now();
    const auto client = HttpClient::create();
    const Result result = client->connect(url, false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.code, -3);
    EXPECT_EQ(result.message, "Connect: SSL/TLS handshake failed,reg.vellacourts.com:" +
                                  std::to_string(service().silentPort()));
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(HttpClientTest, AnswerDeadlineHoldsAgainstAServerThatNeverAnswers) {
    HttpDeadlines deadlines;
    deadlines.idle = std::chrono::milliseconds(800);
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = fetch(service().httpsUrl("/silent"), deadlines);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.rfind("-9 ", 0), 0u) << outcome;
    // The idle time cut it, not the exchange's deadline: the text must not blame the exchange.
    EXPECT_EQ(outcome.find("exchange deadline"), std::string::npos) << outcome;
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, ExchangeDeadlineEndsEveryPhaseThatKeepsTheClientWaiting) {
    // A handshake that never comes ends at the exchange's deadline, long before its own bound
    // (made a minute here, so that a busy host cannot blur the two), and an answer dripped one
    // byte at a time, which never lets the idle time run out, ends there too. A deadline cannot
    // come early, so the lower bounds are exact; the upper ones stand far from both the exchange
    // and the bound that would end the phase without it.
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::milliseconds(3000);
    deadlines.tlsHandshake = std::chrono::seconds(60);
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    {
        const auto start = std::chrono::steady_clock::now();
        const std::string outcome =
            fetch("https://reg.vellacourts.com:" + std::to_string(service().silentPort()) + "/",
                  deadlines);
        const auto took = since(start);
        EXPECT_EQ(outcome.rfind("-3 Connect: SSL/TLS handshake failed", 0), 0u) << outcome;
        EXPECT_GE(took.count(), 2900);
        EXPECT_LT(took.count(), 30000);
    }

    // Dripped but within the deadline: read whole (and the chunks decoded).
    ASSERT_EQ(service().command("drip GET /chunked 2"), "ok");
    HttpDeadlines roomy = deadlines;
    roomy.exchange = std::chrono::seconds(30);
    EXPECT_EQ(fetch(service().httpsUrl("/chunked"), roomy), "status 200 first chunk;second chunk");

    // The echo of the request, some 200 bytes, takes 10 s at a byte per 50 ms. The client's clock
    // stands still while it connects, so that a busy host's set-up leaves the whole deadline to
    // the answer: each step of the set-up still has that deadline in real time.
    ASSERT_EQ(service().command("drip GET /echo/drip 50"), "ok");
    HeldClock clock;
    Agent::Comms::HttpClientImpl client(deadlines, Agent::Comms::kMaxHttpAnswerBytes,
                                        AgentPaths::instance(), clock);
    clock.hold();
    ASSERT_EQ(resultText(client.connect(service().httpsUrl("/echo/drip"), false)), "0 ");
    clock.release();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(resultText(client.get("*/*")), "0 ");
    std::string body;
    int status = 0;
    const Result read = client.readResponse(body, status);
    const auto took = since(start);
    EXPECT_EQ(resultText(read), "-9 exchange deadline passed (3000 ms)");
    EXPECT_GE(took.count(), 2900);
    EXPECT_LT(took.count(), 30000);
}

TEST_F(HttpClientTest, ExchangeDeadlineGrowsWithTheBytesOfASlowButSteadyTransfer) {
    // 2 MiB in steps of 128 KiB every 250 ms take at least 3.75 s, and longer on a loaded
    // machine: always past a deadline of 3 s. With 8 s more for each MiB received, each step adds
    // a second for its quarter of one: it would have to come four times slower than it is sent,
    // or the first one three seconds late, to miss the grown deadline.
    ASSERT_EQ(service().command("drip GET /download/2097152 250 131072"), "ok");
    const std::string url = service().httpsUrl("/download/2097152");
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::milliseconds(3000);
    deadlines.exchangePerMiB = std::chrono::milliseconds(0);
    const std::string cut = fetch(url, deadlines);
    EXPECT_EQ(cut.rfind("-9 exchange deadline passed", 0), 0u) << cut.substr(0, 100);

    deadlines.exchangePerMiB = std::chrono::milliseconds(8000);
    const std::string whole = fetch(url, deadlines);
    EXPECT_EQ(whole.rfind("status 200 ", 0), 0u) << whole.substr(0, 100);
    EXPECT_EQ(whole.size(), std::string("status 200 ").size() + 2097152u);
}

TEST_F(HttpClientTest, ARequestBodyMovesTheExchangeDeadlineByEightSecondsAMiB) {
    // On a clock that moves only when the test moves it, a body of 1 MiB gives an exchange of
    // 10 s 8 s more. Read after 12 s the answer comes; after 18 s it is cut at once (its bytes
    // drip, so that none is there yet), and the failure names the whole deadline.
    ASSERT_EQ(service().command("drip POST /nothing 20 16"), "ok");
    const std::string body(1 << 20, 'b');
    const struct {
        int64_t readAfterMs;
        const char* outcome;
    } cases[] = {
        {12000, "0 "},
        {18001, "-9 exchange deadline passed (18000 ms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readAfterMs);
        TestSupport::ManualClock clock;
        HttpDeadlines deadlines;
        deadlines.exchange = std::chrono::seconds(10);
        Agent::Comms::HttpClientImpl client(deadlines, Agent::Comms::kMaxHttpAnswerBytes,
                                            AgentPaths::instance(), clock);
        ASSERT_EQ(resultText(client.connect(service().httpsUrl("/nothing"), false)), "0 ");
        ASSERT_EQ(resultText(client.post(body, "text/plain")), "0 ");
        clock.advanceNs(c.readAfterMs * 1'000'000);
        std::string answer;
        int status = 0;
        EXPECT_EQ(resultText(client.readResponse(answer, status)), c.outcome);
    }
}

TEST_F(HttpClientTest, ExchangeDeadlineIsNamedWhenTheAgentClockLagsTheIoTimer) {
    // The agent's clock is coarser than the timer that ends a run: just after a time-out at the
    // exchange's deadline it may still read a moment before it. A clock that does not move at all
    // is the far end of that lag; the failure must name the deadline all the same.
    ASSERT_EQ(service().command("drip GET /echo/lag 20"), "ok");
    TestSupport::ManualClock clock;
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::milliseconds(1500);
    Agent::Comms::HttpClientImpl client(deadlines, Agent::Comms::kMaxHttpAnswerBytes,
                                        AgentPaths::instance(), clock);
    ASSERT_EQ(resultText(client.connect(service().httpsUrl("/echo/lag"), false)), "0 ");
    ASSERT_EQ(resultText(client.get("*/*")), "0 ");
    std::string body;
    int status = 0;
    EXPECT_EQ(resultText(client.readResponse(body, status)),
              "-9 exchange deadline passed (1500 ms)");
}

TEST_F(HttpClientTest, ARequestAfterACompleteAnswerOnTheSameConnectionIsANewExchange) {
    // The connection lives past the exchange's deadline between two exchanges, on a clock that
    // moves only when the test moves it: a request that inherited the first exchange's deadline
    // would fail at once. Each step of an exchange is still bounded in real time by what is left
    // of the exchange on that clock: a deadline long enough for a busy host's handshake and read.
    TestSupport::ManualClock clock;
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::seconds(30);
    Agent::Comms::HttpClientImpl client(deadlines, Agent::Comms::kMaxHttpAnswerBytes,
                                        AgentPaths::instance(), clock);
    ASSERT_EQ(resultText(client.connect(service().httpsUrl("/echo/again"), false)), "0 ");
    for (int round = 1; round <= 2; ++round) {
        if (round == 2) {
            clock.advanceNs(31'000'000'000);
        }
        std::string body;
        int status = 0;
        ASSERT_EQ(resultText(client.get("*/*")), "0 ") << "round " << round;
        ASSERT_EQ(resultText(client.readResponse(body, status)), "0 ") << "round " << round;
        EXPECT_EQ(status, 200);
    }
}

// A head announcing a body the process cannot make room for (2^61 bytes, to a client whose own
// bound would take it): the room is asked for as the body's first bytes are parsed, and the
// allocator's refusal ends the read as a failure of the I/O (-6, with its text), not as an escape
// from the client. Here those bytes come in the head's own record, so that they wait in the buffer
// and are parsed as the next read starts. The client still closes and connects again.
TEST_F(HttpClientTest, ARefusalWhileTheAnswerIsParsedIsAFailureOfTheRead) {
    const std::string url = service().httpsUrl("/fields/Content-Length:%202305843009213693952");
    const std::string again = service().httpsUrl("/echo/again");
    const auto logged = TestSupport::logLinesAndResultOf([&url, &again] {
        const auto client = HttpClient::create(HttpDeadlines{}, uint64_t{1} << 62);
        std::string text = resultText(client->connect(url, false));
        text += "|" + resultText(client->get("*/*"));
        std::string body = "kept";
        int status = 7;
        text += "|" + resultText(client->readResponse(body, status));
        text += "|" + body + " " + std::to_string(status);
        client->disconnect();
        text += "|" + resultText(client->connect(again, false));
        text += "|" + resultText(client->get("*/*"));
        text += "|" + resultText(client->readResponse(body, status));
        return text + std::to_string(status);
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "0 |0 |-6 std::bad_alloc|kept 7|0 |0 |0 200");
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 eb73:162 std::bad_alloc"))
        << logged->log;
}

// A header field holds at most 64 KiB. A request with a longer one (a part's header from the
// service, say) fails as a failed write does (-8, with the library's text), before any of it went
// out; the connection stays and takes the next request.
TEST_F(HttpClientTest, ARequestWithAFieldPast64KiBFailsBeforeItIsSent) {
    const std::string url = service().httpsUrl("/echo/fields");
    const auto logged = TestSupport::logLinesAndResultOf([&url] {
        const auto client = HttpClient::create();
        std::string text = resultText(client->connect(url, false));
        client->setHeader("X-Meta", std::string(70000, 'm'));
        text += "|" + resultText(client->put("part", "binary/octet-stream"));
        client->setHeader("X-Meta", "small");
        text += "|" + resultText(client->put("part", "binary/octet-stream"));
        std::string body;
        int status = 0;
        text += "|" + resultText(client->readResponse(body, status));
        return text + "|" + body;
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("0 |-8 field value too large|0 |0 |PUT /echo/fields\n", 0), 0u)
        << logged->result;
    EXPECT_NE(logged->result.find("X-Meta: small\n"), std::string::npos) << logged->result;
    EXPECT_EQ(TestSupport::countOccurrences(logged->result, "PUT "), 1u) << logged->result;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 eb73:697 ec:field value too large"))
        << logged->log;
}

// An exchange whose time is all gone gives a phase no time at all, not the least slice of it:
// even a loopback connect, which is over before the client first looks, is cut, and the exchange's
// deadline is named.
TEST_F(HttpClientTest, AnExchangeWithNoTimeLeftGivesAPhaseNone) {
    HttpDeadlines deadlines;
    deadlines.exchange = std::chrono::milliseconds(0);
    EXPECT_EQ(
        resultText(HttpClient::create(deadlines)->connect(service().httpsUrl("/echo"), false)),
        "-5 exchange deadline passed (0 ms),reg.vellacourts.com:" +
            std::to_string(service().httpsPort()));
}

// All that one answer brings, head and body, is read up to the client's bound and 8 KiB more: an
// answer of exactly that much is read whole, also when its body comes well after its head.
TEST_F(HttpClientTest, AnAnswerOfExactlyTheBoundAnd8KiBIsReadWhole) {
    // The service's head for /head/<n> is the filler and a fixed rest: found from one answer.
    size_t rest = 0;
    {
        const auto client = HttpClient::create();
        ASSERT_EQ(resultText(client->connect(service().httpsUrl("/head/8000"), false)), "0 ");
        ASSERT_EQ(resultText(client->get("*/*")), "0 ");
        std::string body;
        int status = 0;
        ASSERT_EQ(resultText(client->readResponse(body, status)), "0 ");
        size_t head = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
        for (const auto& [name, value] : client->responseHeaders()) {
            head += name.size() + 2 + value.size() + 2;
        }
        ASSERT_GT(head, 8000u);
        rest = head - 8000;
    }
    // A head of 8192 bytes, then, a second later, the body "head": 4 bytes, the client's bound.
    const std::string path = "/head/" + std::to_string(8192 - rest);
    ASSERT_EQ(service().command("drip GET " + path + " 1000 8192"), "ok");
    const auto client = HttpClient::create(HttpDeadlines{}, 4);
    ASSERT_EQ(resultText(client->connect(service().httpsUrl(path), false)), "0 ");
    ASSERT_EQ(resultText(client->get("*/*")), "0 ");
    std::string body;
    int status = 0;
    EXPECT_EQ(resultText(client->readResponse(body, status)), "0 ");
    EXPECT_EQ(body, "head");
}

class HttpClientOtherNameTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "other.vellacourts.com"};
    }
};

TEST_F(HttpClientOtherNameTest, CertificateForAnotherNameIsRefused) {
    const std::string url = service().httpsUrl("/echo");
    const auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("-3 Connect: SSL/TLS handshake failed,reg.vellacourts.com:", 0),
              0u)
        << logged->result;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 ed3a:64 hostname mismatch 0"))
        << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 eb73:314 ec:")) << logged->log;
    {
        // The refused handshake leaves the client unconnected: nothing more goes to that peer.
        const auto client = HttpClient::create();
        EXPECT_EQ(client->connect(url, false).code, -3);
        EXPECT_EQ(resultText(client->get("*/*")), "-7 ");
    }

    // Through the recorded address it is refused all the same.
    ASSERT_TRUE(Agent::writeResolvedAddresses(".resolved_addresses_httpclient",
                                              "reg.vellacourts.com", "127.0.0.1")
                    .ok());
    ASSERT_TRUE(TestSupport::setPrivateNames({}));
    EXPECT_EQ(fetch(url).rfind("-3 ", 0), 0u);
}

TEST_F(HttpClientOtherNameTest, RepeatedFailuresToReachAHostGiveAFewLinesEach) {
    // A service can send as many orders for an unreachable part host as it likes: each kind of
    // failure is written a few times, not once per order.
    const std::string url = service().httpsUrl("/echo");
    // A port held bound but not listening refuses every connection, and no other test running
    // beside this one can take it meanwhile (one closed again could be).
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket held(context);
    held.open(boost::asio::ip::tcp::v4());
    held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t closedPort = held.local_endpoint().port();
    const std::string refusing = "https://reg.vellacourts.com:" + std::to_string(closedPort) + "/";
    constexpr size_t kRounds = 30;
    const auto start = std::chrono::steady_clock::now();
    const auto logged = TestSupport::logLinesAndResultOf([&] {
        std::string codes;
        for (size_t i = 0; i < kRounds; ++i) {
            for (const std::string& target :
                 {url, refusing, std::string("https://nowhere.vellacourts.com/")}) {
                codes += std::to_string(HttpClient::create()->connect(target, false).code) + " ";
            }
        }
        return codes;
    });
    // Five lines of a kind per minute: a loaded host can stretch the rounds over more than one
    // minute, and each minute they span may write its own five.
    const auto took = std::chrono::steady_clock::now() - start;
    constexpr auto kWindow = std::chrono::minutes(1);
    const size_t allowed = 5 * static_cast<size_t>(took / kWindow + 1);
    ASSERT_TRUE(logged);
    EXPECT_EQ(TestSupport::countOccurrences(logged->result, "-3 -5 -4 "), kRounds)
        << logged->result;
    for (const char* written : {"eb73:314 ec:", "eb73:568 reg.", "eb73:478 ec:", "eb73:431 -4"}) {
        const size_t lines = TestSupport::countOccurrences(logged->log, written);
        EXPECT_GE(lines, 1u) << written << "\n" << logged->log;
        EXPECT_LE(lines, allowed) << written << "\n" << logged->log;
    }
    EXPECT_LT(logged->log.size(), 32u * 1024) << logged->log;
    if (allowed >= kRounds && !HasFailure()) {
        GTEST_SKIP() << "the host is too loaded to judge: the rounds took "
                     << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                     << " s, so even a line per round would stay within five a minute";
    }
}

// A certificate the test authority does not vouch for is refused, with the library's reason logged.
struct RefusedCertificate {
    const char* name;
    const char* kind;    // the service's --cert
    const char* reason;  // the library's words in the log line
};
void PrintTo(const RefusedCertificate& c, std::ostream* out) { *out << c.name; }

class HttpClientRefusedCertificateTest
    : public TestSupport::LocalServiceTest,
      public ::testing::WithParamInterface<RefusedCertificate> {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--cert", GetParam().kind};
    }
};

TEST_P(HttpClientRefusedCertificateTest, IsRefusedWithTheLibrarysReason) {
    const std::string url = service().httpsUrl("/echo");
    const auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("-3 ", 0), 0u) << logged->result;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E',
                                        std::string("02 ed3a:64 ") + GetParam().reason + " 0"))
        << logged->log;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpClientRefusedCertificateTest,
    ::testing::Values(RefusedCertificate{"Expired", "expired", "certificate has expired"},
                      RefusedCertificate{"SelfSigned", "self-signed", "self-signed certificate"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class HttpClientProxyTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--proxy-auth", "tester:Pr0xyPass"};
    }
    void TearDown() override {
        ::unsetenv("https_proxy");
        ::unsetenv("http_proxy");
        LocalServiceTest::TearDown();
    }
    std::string proxyUrl(const std::string& credentials, const std::string& host) {
        return "http://" + credentials + host + ":" + std::to_string(service().proxyPort());
    }
};

TEST_F(HttpClientProxyTest, TunnelsThroughTheProxyWithBasicCredentials) {
    enableProxy(true);
    ::setenv("https_proxy", "", 1);
    ::setenv("http_proxy", proxyUrl("tester:Pr0xyPass@", "proxy.vellacourts.com").c_str(), 1);
    const std::string url = service().httpsUrl("/echo/proxied");
    const auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("status 200 GET /echo/proxied\n", 0), 0u) << logged->result;
    EXPECT_TRUE(TestSupport::hasLogLine(
        logged->log, 'D', "02 eb73:383 http://tester:*********@proxy.vellacourts.com:"))
        << logged->log;
    // The password never reaches the log, in clear or encoded.
    EXPECT_EQ(logged->log.find("Pr0xyPass"), std::string::npos) << logged->log;
    EXPECT_EQ(logged->log.find(Agent::base64Encode("tester:Pr0xyPass")), std::string::npos);

    const std::string requests = service().command("proxy-requests");
    const std::string target = "reg.vellacourts.com:" + std::to_string(service().httpsPort());
    EXPECT_NE(requests.find("\"request\":\"CONNECT " + target + " HTTP/1.1\""), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("[\"Host\",\"" + target + "\"]"), std::string::npos) << requests;
    EXPECT_NE(requests.find("[\"Proxy-Authorization\",\"Basic " +
                            Agent::base64Encode("tester:Pr0xyPass") + "\"]"),
              std::string::npos)
        << requests;
    EXPECT_EQ(requests.find("User-Agent"), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"status\":200"), std::string::npos) << requests;
    // The tunnel is the proxy's; the hello through it names the target host.
    EXPECT_NE(service().command("http-requests").find("\"server_name\":\"reg.vellacourts.com\""),
              std::string::npos);
}

// A proxy that cannot be reached, or that refuses the tunnel, ends the connect with the client
// unconnected: the connection it held before is gone with the new one's start.
TEST_F(HttpClientProxyTest, FailedProxyStepLeavesTheClientUnconnected) {
    uint16_t closedPort = 0;
    {
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor acceptor(context,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = acceptor.local_endpoint().port();
    }
    const std::string target = ",reg.vellacourts.com:" + std::to_string(service().httpsPort());
    const struct {
        std::string proxy;
        const char* code;
        std::string outcome;  // the end of the result's message
    } cases[] = {
        {proxyUrl("tester:Pr0xyPass@", "nowhere.vellacourts.com"), "-4 ",
         ",nowhere.vellacourts.com:" + std::to_string(service().proxyPort())},
        {"http://tester:Pr0xyPass@127.0.0.1:" + std::to_string(closedPort), "-5 ",
         ",127.0.0.1:" + std::to_string(closedPort)},
        // Without credentials the proxy is asked without any: it demands them.
        {proxyUrl("", "127.0.0.1"), "-3 ", "Proxy refused the tunnel: 407" + target},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        enableProxy(false);
        const auto client = HttpClient::create();
        ASSERT_EQ(resultText(client->connect(service().httpsUrl("/echo"), false)), "0 ");
        enableProxy(true);
        ::setenv("https_proxy", c.proxy.c_str(), 1);
        const std::string outcome = resultText(client->connect(service().httpsUrl("/echo"), false));
        EXPECT_EQ(outcome.rfind(c.code, 0), 0u) << outcome;
        EXPECT_TRUE(
            outcome.size() >= c.outcome.size() &&
            outcome.compare(outcome.size() - c.outcome.size(), std::string::npos, c.outcome) == 0)
            << outcome;
        EXPECT_EQ(resultText(client->get("*/*")), "-7 ");
    }
    const std::string requests = service().command("proxy-requests");
    EXPECT_NE(requests.find("\"status\":407"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("Proxy-Authorization"), std::string::npos) << requests;
}

TEST_F(HttpClientProxyTest, RefusedTunnelIsLoggedOnceAndNoHandshakeFollows) {
    enableProxy(true);
    ::setenv("https_proxy", proxyUrl("tester:WrongPass@", "127.0.0.1").c_str(), 1);
    const std::string url = service().httpsUrl("/echo");
    const auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "-3 Proxy refused the tunnel: 407,reg.vellacourts.com:" +
                                  std::to_string(service().httpsPort()))
        << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'D', "02 eb73:354 Proxy Connect Success"))
        << logged->log;
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E',
                                        "02 eb73:559 407 407 Proxy Authentication Required"))
        << logged->log;
    EXPECT_EQ(TestSupport::countOccurrences(logged->log, "eb73:559"), 1u) << logged->log;
    EXPECT_EQ(logged->log.find("handshake"), std::string::npos) << logged->log;
    EXPECT_EQ(logged->log.find("eb73:314"), std::string::npos) << logged->log;
    EXPECT_EQ(logged->log.find("eb73:568"), std::string::npos) << logged->log;
}

TEST_F(HttpClientProxyTest, ProxyIsUsedOnlyWithTheMarkerAndAValidUrl) {
    // Variables without the marker: direct.
    ::setenv("https_proxy", proxyUrl("", "127.0.0.1").c_str(), 1);
    EXPECT_EQ(fetch(service().httpsUrl("/echo")).rfind("status 200", 0), 0u);
    EXPECT_EQ(service().command("proxy-requests"), "ok []");

    // The marker without variables: an error line, then direct.
    enableProxy(true);
    ::unsetenv("https_proxy");
    const std::string url = service().httpsUrl("/echo");
    auto logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result.rfind("status 200", 0), 0u) << logged->result;
    EXPECT_TRUE(
        TestSupport::hasLogLine(logged->log, 'E', "02 eb73:388 Proxy config is empty. Ignoring"))
        << logged->log;

    // A proxy URL that does not split stops the connect with the splitter's result.
    ::setenv("https_proxy", "http://us.er:pw@127.0.0.1:3128", 1);
    logged = TestSupport::logLinesAndResultOf([&url] { return fetch(url); });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "-1 ");
    EXPECT_TRUE(
        TestSupport::hasLogLine(logged->log, 'E', "02 eb73:408 Invalid URL in proxy env variable"))
        << logged->log;
    EXPECT_EQ(service().command("proxy-requests"), "ok []");

    // Both variables set: https_proxy is used (this proxy asks for credentials), not http_proxy
    // (a port where nothing listens).
    ::setenv("https_proxy", proxyUrl("", "127.0.0.1").c_str(), 1);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    const std::string both = fetch(url);
    EXPECT_EQ(both.rfind("-3 Proxy refused the tunnel: 407", 0), 0u) << both;
}

// A GET of `url` through a proxy on a port of its own that reads the CONNECT, gives `answer` and
// ends its side: the text of fetch, or why the proxy could not be set up. Every wait of the proxy
// is bounded, so that a client that never comes cannot hang it.
std::string fetchThroughOneShotProxy(const std::string& answer, const std::string& url) {
    TestSupport::ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = TestSupport::ipv4Address("127.0.0.1", 0);
    socklen_t size = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return std::string("proxy: ") + std::strerror(errno);
    }
    std::thread proxy([&listener, &answer] {
        pollfd waiting{listener.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 30000) != 1) {
            return;
        }
        TestSupport::ScopedFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const timeval limit{30, 0};
        (void)::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string request;
        char bytes[4096];
        ssize_t n = 0;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = ::read(client.get(), bytes, sizeof(bytes))) > 0) {
            request.append(bytes, static_cast<size_t>(n));
        }
        (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(client.get(), SHUT_WR);
        while (::read(client.get(), bytes, sizeof(bytes)) > 0) {
        }
    });
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(),
             1);
    const std::string outcome = fetch(url);
    proxy.join();
    return outcome;
}

// The proxy's answer to CONNECT is a head like any other, bounded at 8 KiB: past that the tunnel
// fails at once; just within it the client goes on to the handshake, which this proxy ends by
// closing.
TEST_F(HttpClientProxyTest, TheProxysAnswerHeadIsBoundedAt8KiB) {
    const struct {
        size_t filler;  // bytes of one field of the answer's head
        const char* outcome;
    } cases[] = {
        {9000, "-9 header limit exceeded"},
        {8000, "-3 "},
    };
    enableProxy(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filler);
        const std::string outcome = fetchThroughOneShotProxy(
            "HTTP/1.1 200 Connection established\r\nX-Filler: " + std::string(c.filler, 'h') +
                "\r\n\r\n",
            service().httpsUrl("/echo"));
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    }
}

// A tunnel's answer has no body, whatever its head announces: a length past what an answer's body
// may otherwise hold does not stop the client, which goes on to the handshake (ended here by the
// proxy's close).
TEST_F(HttpClientProxyTest, TheProxysAnswerHasNoBodyWhateverItsHeadSays) {
    enableProxy(true);
    const std::string outcome = fetchThroughOneShotProxy(
        "HTTP/1.1 200 Connection established\r\nContent-Length: 900000000\r\n\r\n",
        service().httpsUrl("/echo"));
    EXPECT_EQ(outcome.rfind("-3 Connect: SSL/TLS handshake failed,", 0), 0u) << outcome;
}

// The CONNECT names the target in its "Host" field, which holds at most 64 KiB: a longer name
// (a part's URL from the service, say) fails the tunnel as a failed write does (-8, with the
// library's text), and the client is left unconnected.
TEST_F(HttpClientProxyTest, ATargetNamePast64KiBFailsTheTunnelsRequest) {
    enableProxy(true);
    ::setenv("https_proxy", proxyUrl("tester:Pr0xyPass@", "127.0.0.1").c_str(), 1);
    const std::string url = "https://" + std::string(70000, 'h') + ".vellacourts.com/";
    const auto logged = TestSupport::logLinesAndResultOf([&url] {
        const auto client = HttpClient::create();
        const std::string text = resultText(client->connect(url, false));
        return text + "|" + resultText(client->get("*/*"));
    });
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->result, "-8 field value too large|-7 ");
    EXPECT_TRUE(TestSupport::hasLogLine(logged->log, 'E', "02 eb73:542 ec:field value too large"))
        << logged->log;
    EXPECT_EQ(service().command("proxy-requests"), "ok []");
}

// A proxy that takes the connection but never reads from it: a CONNECT larger than what the
// socket buffers between the two hold is never written whole, and the tunnel's bound ends the
// write. That is a failed request (-8), not a failed answer, and the client is left unconnected.
// A CONNECT is small (each of its fields stays within 64 KiB), and over a loopback of 64 KiB
// packets the client's first send buffer takes it whole; so the client and the proxy meet in a
// network of their own whose loopback carries packets of 256 bytes, where the send buffer starts
// at a few dozen KiB and, with the proxy's window closed, does not grow.
TEST_F(HttpClientProxyTest, ACONNECTTheProxyNeverReadsFailsItsWrite) {
    enableProxy(true);
    // The target's name goes into the request twice, the credentials once: some 184000 bytes.
    const std::string url = "https://" + std::string(60000, 'h') + ".vellacourts.com/";
    std::string outcome;
    std::chrono::steady_clock::duration took{};
    const bool ran = TestSupport::runInNewNetwork([&] {
        TestSupport::ScopedFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        loopback.ifr_mtu = 256;
        if (::ioctl(control.get(), SIOCSIFMTU, &loopback) != 0 ||
            ::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) {
            outcome = std::string("loopback: ") + std::strerror(errno);
            return;
        }
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) {
            outcome = std::string("loopback up: ") + std::strerror(errno);
            return;
        }
        // The connection waits in the accept queue, never accepted, its receive buffer small.
        TestSupport::ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 4096;
        sockaddr_in address = TestSupport::ipv4Address("127.0.0.1", 0);
        socklen_t size = sizeof(address);
        if (::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0 ||
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            outcome = std::string("listener: ") + std::strerror(errno);
            return;
        }
        const std::string proxy = "http://tester:" + std::string(48000, 'p') +
                                  "@127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        ::setenv("https_proxy", proxy.c_str(), 1);
        HttpDeadlines deadlines;
        deadlines.proxyTunnel = std::chrono::milliseconds(1000);
        const auto client = HttpClient::create(deadlines);
        const auto start = std::chrono::steady_clock::now();
        outcome = resultText(client->connect(url, false));
        took = std::chrono::steady_clock::now() - start;
        outcome += "|" + resultText(client->get("*/*"));
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(outcome, "-8 Operation canceled|-7 ");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A proxy that never answers CONNECT is given up on after the tunnel's 10 s. On a clock that does
// not move, the exchange left and the tunnel's bound are compared to the millisecond: an exchange
// of 10 s ends with the tunnel and is named as the cause, and one of 10.001 s outlasts it, so the
// tunnel's own time-out cuts the wait. Both clients wait the 10 s at once.
TEST_F(HttpClientProxyTest, ATunnelThatIsNeverAnsweredIsGivenUpOnAfterTenSeconds) {
    enableProxy(true);
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(service().silentPort())).c_str(),
             1);
    const struct {
        std::chrono::milliseconds exchange;
        const char* outcome;
    } cases[] = {
        {std::chrono::milliseconds(10000), "-9 exchange deadline passed (10000 ms)"},
        {std::chrono::milliseconds(10001), "-9 Operation canceled"},
    };
    std::string outcomes[std::size(cases)];
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back([this, &outcome = outcomes[i], exchange = cases[i].exchange] {
            TestSupport::ManualClock clock;
            HttpDeadlines deadlines;  // the built-in tunnel bound
            deadlines.exchange = exchange;
            Agent::Comms::HttpClientImpl client(deadlines, Agent::Comms::kMaxHttpAnswerBytes,
                                                AgentPaths::instance(), clock);
            outcome = resultText(client.connect(service().httpsUrl("/echo"), false));
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].exchange.count();
    }
}

}  // namespace
