// The real agent enrolled against the local test service carries out the service's Isolate,
// DeIsolate and FetchRequest orders and reports each outcome back through its channel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/credential_text.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/response/private_network.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/private_agent_test.h"
#include "tests/support/scoped_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_service.h"
#include "tests/support/text_count.h"

namespace {

// The order each test gives last, before the stop; its own status is not the test's.
constexpr const char* kLastOrderId = "u-end";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::ipv4Address;
using TestSupport::ScopedFd;

uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on `address`, any free port.
int listenOn(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = ipv4Address(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, 4) != 0) {
        ADD_FAILURE() << "cannot listen on " << address;
    }
    return fd;
}

// Whether a new TCP connection from `from` to `to`:`port` is made within 2 s.
bool connects(const char* from, const char* to, uint16_t port) {
    const ScopedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in source = ipv4Address(from, 0);
    const sockaddr_in target = ipv4Address(to, port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;  // a dropped first packet of a local sender fails at once
    }
    pollfd ready{socket.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&ready, 1, 2000) == 1 &&
           ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// One control connection kept open: it was made before the host was isolated, so it goes on
// working while new connections are refused.
class ControlConnection {
public:
    explicit ControlConnection(uint16_t port)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in where = ipv4Address("127.0.0.1", port);
        connected_ =
            ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
        timeval limit{10, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    std::string command(const std::string& line) const {
        const std::string request = line + "\n";
        if (!connected_ || ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(request.size())) {
            return "error control write";
        }
        std::string answer;
        char c = 0;
        while (::read(socket_.get(), &c, 1) == 1 && c != '\n') {
            answer.push_back(c);
        }
        return answer;
    }

private:
    ScopedFd socket_;
    bool connected_ = false;
};

// The IPv4 and the IPv6 filter table, each as its save program prints it without counters.
struct FilterTables {
    std::string ipv4;
    std::string ipv6;
};

FilterTables splitTables(const std::string& both) {
    const size_t second = both.find("*filter", 1);
    if (second == std::string::npos) {
        return {both, ""};
    }
    return {both.substr(0, second), both.substr(second)};
}

class ResponseE2eTest : public TestSupport::ServiceAgentTest {
protected:
    // Uploads at info level, whose line "File Uploaded" a test waits for.
    ResponseE2eTest() : ServiceAgentTest(R"({"logging.levels": "25:I"})") {}
    // The service keeps its bundles in kept_, so it ends before kept_ is removed.
    ~ResponseE2eTest() override { service_.reset(); }

    // Starts the service (uploads split into parts of `partSize` bytes) and enrols the agent.
    void startService(const std::string& partSize) {
        ServiceAgentTest::startService(
            {"--keep-bundles", (kept_ / "bundles").string(), "--part-size", partSize});
        if (!HasFatalFailure()) {
            enrol();
        }
    }

    template <typename Message>
    std::vector<Message> received(int32_t kind) const {
        return TestSupport::messagesOfKind<Message>(
            TestSupport::decodeBundleDirectory(kept_ / "bundles"), static_cast<uint16_t>(kind));
    }

    // The upload statuses the service received, once there are `count` of them, after the agent
    // has ended. Its last bundle, closed at the stop, can reach the service's folder a moment
    // later, or not at all when the channel stopped first: such a bundle stays in the agent's
    // cache and goes at its next start, as on a host, so the agent is started once more for it.
    std::vector<telem::FileUploadStatusEvent> uploadStatuses(size_t count) const {
        std::vector<telem::FileUploadStatusEvent> statuses;
        const auto arrived = [&](std::chrono::seconds limit) {
            return TestSupport::waitUntil(
                [&] {
                    statuses.clear();
                    for (auto& status : received<telem::FileUploadStatusEvent>(
                             Wire::RecordKind::kFileUploadStatus)) {
                        if (status.request_id() != kLastOrderId) {
                            statuses.push_back(std::move(status));
                        }
                    }
                    return statuses.size() >= count;
                },
                limit);
        };
        if (!arrived(5s)) {
            TestSupport::AgentProcess again(root_, agentOptions());
            (void)arrived(30s);
            again.signal(SIGTERM);
            EXPECT_TRUE(again.waitExit(20s).has_value());
        }
        return statuses;
    }

    std::vector<telem::IsolationStatusEvent> isolationEvents() const {
        return received<telem::IsolationStatusEvent>(Wire::RecordKind::kIsolationStatus);
    }

    // Adds a rule of the host's own that accepts new connections to port 9, which the release must
    // bring back; it also switches connection tracking on before the channel opens, since only a
    // tracked connection counts as established once the lockdown begins.
    static void addTrackingHostRule() {
        int code = 0;
        const std::string added = TestSupport::programOutput(
            {"/sbin/iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9", "-m", "conntrack",
             "--ctstate", "NEW", "-j", "ACCEPT"},
            &code);
        ASSERT_EQ(code, 0) << added;
    }

    // How many channel connections the service has seen.
    size_t channelConnections(const ControlConnection& control) const {
        const std::string answer = control.command("channel");
        rapidjson::Document document;
        document.Parse(answer.c_str() + 3);
        return document.IsObject() ? document["connections"].Size() : 0;
    }

    // The service's answer once it lists a finished upload; "ok []" when none came within `limit`.
    std::string waitForUploads(std::chrono::seconds limit) const {
        std::string answer;
        (void)TestSupport::waitUntil(
            [&] {
                answer = service_->command("uploads");
                return answer != "ok []";
            },
            limit);
        return answer;
    }

    // Stops the agent once the upload worker has posted the status records of every order given so
    // far. The worker takes orders in turn and logs a refusal before it posts its status: so once
    // the refusal of one order more, a file that does not exist, is in the log, every earlier
    // status has been posted, however slow the machine.
    void stopAfterStatusPosts(TestSupport::AgentProcess& agent) const {
        const std::string refusal = ":130 -1 No such file";
        const size_t before = TestSupport::countOccurrences(root_.logText(), refusal);
        EXPECT_EQ(service_->command("fetch " + (kept_ / "absent-last").string() + " " +
                                    kLastOrderId + " triage"),
                  "ok");
        EXPECT_TRUE(TestSupport::waitUntil(
            [&] { return TestSupport::countOccurrences(root_.logText(), refusal) > before; }, 60s))
            << root_.logText();
        agent.signal(SIGTERM);
        EXPECT_TRUE(agent.waitExit(20s).has_value());
    }

    static rapidjson::Document parseUploads(const std::string& answer) {
        rapidjson::Document uploads;
        uploads.Parse(answer.c_str() + 3);
        return uploads;
    }

    TestSupport::TempDir kept_;
};

TEST_F(ResponseE2eTest, IsolationCutsNewConnectionsKeepsTheChannelAndReleaseRestoresTheTables) {
    std::string why;
    if (!TestSupport::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(addTrackingHostRule());
    int code = 0;
    const std::string added6 = TestSupport::programOutput(
        {"/sbin/ip6tables", "-A", "INPUT", "-p", "tcp", "--dport", "9", "-j", "REJECT"}, &code);
    ASSERT_EQ(code, 0) << added6;
    const std::string before = TestSupport::filterTables();
    startService("5242880");

    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    const ControlConnection control(service_->controlPort());
    const size_t connections = channelConnections(control);
    const ScopedFd excluded(listenOn("127.0.0.3"));
    const ScopedFd other(listenOn("127.0.0.2"));
    ASSERT_TRUE(connects("127.0.0.2", "127.0.0.2", boundPort(other.get())));

    ASSERT_EQ(control.command("isolate incident r-1 127.0.0.3/32 fd00::/8"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !isolationEvents().empty(); }, 20s))
        << root_.logText();
    const FilterTables isolated = splitTables(TestSupport::filterTables());
    for (const std::string* table : {&isolated.ipv4, &isolated.ipv6}) {
        EXPECT_NE(table->find(":INPUT DROP"), std::string::npos) << *table;
        EXPECT_NE(table->find(":OUTPUT DROP"), std::string::npos) << *table;
    }
    EXPECT_NE(isolated.ipv4.find("ombrel-isolate"), std::string::npos) << isolated.ipv4;
    EXPECT_NE(isolated.ipv4.find("-d 127.0.0.1/32 -p tcp"), std::string::npos) << isolated.ipv4;
    EXPECT_NE(isolated.ipv4.find("-A INPUT -s 127.0.0.3/32"), std::string::npos) << isolated.ipv4;
    EXPECT_NE(isolated.ipv6.find("-A OUTPUT -d fd00::/8"), std::string::npos) << isolated.ipv6;

    EXPECT_FALSE(connects("127.0.0.2", "127.0.0.2", boundPort(other.get())))
        << "a new connection outside the exclusions is cut";
    EXPECT_TRUE(connects("127.0.0.3", "127.0.0.3", boundPort(excluded.get())))
        << "an excluded range stays reachable";

    // The status record came over the channel that was open before the lockdown, with no
    // reconnection; the release order and its record take the same road.
    std::vector<telem::IsolationStatusEvent> events = isolationEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].request_id(), "r-1");
    EXPECT_EQ(events[0].requested_mode(), telem::IsolationStatusEvent::ISOLATE);
    EXPECT_EQ(events[0].status(), telem::SUCCESS) << events[0].error();
    EXPECT_EQ(channelConnections(control), connections);

    ASSERT_EQ(control.command("deisolate resolved r-2"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return isolationEvents().size() >= 2; }, 20s))
        << root_.logText();
    EXPECT_EQ(TestSupport::filterTables(), before);
    events = isolationEvents();
    EXPECT_EQ(events[1].request_id(), "r-2");
    EXPECT_EQ(events[1].requested_mode(), telem::IsolationStatusEvent::DEISOLATE);
    EXPECT_EQ(events[1].status(), telem::SUCCESS) << events[1].error();
    EXPECT_TRUE(connects("127.0.0.2", "127.0.0.2", boundPort(other.get())));

    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitExit(20s).has_value());
}

// The isolation state of a registration answer: the agent isolates the host with the answer's
// exclusion and reports under the answer's request id. Killed while isolated, it leaves the tables
// as they are; the next start, whose answer says not isolated, puts them back.
TEST_F(ResponseE2eTest, RegistrationAnswerIsolatesAndTheNextStartsAnswerReleases) {
    std::string why;
    if (!TestSupport::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(addTrackingHostRule());
    const std::string before = TestSupport::filterTables();
    startService("5242880");
    const auto answerIsolation = [&](int isolation, const std::string& requestId) {
        // The exclusion is the service's own address: on loopback the agent's new connections to
        // its services reach the INPUT chain as new ones, which only an exclusion lets through.
        const std::string json = "{\"isolation\":{\"isolation\":" + std::to_string(isolation) +
                                 ",\"request_id\":\"" + requestId +
                                 "\",\"exclusion_rules\":[{\"values\":[\"127.0.0.1/32\"]}]}}";
        ASSERT_EQ(service_->command("registration-merge " + Agent::base64Encode(json)), "ok");
    };
    const std::string statusPath = root_.path("var/status/isolationstatus");
    const ScopedFd other(listenOn("127.0.0.2"));

    answerIsolation(1, "reg-1");
    {
        TestSupport::AgentProcess agent(root_, agentOptions());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !isolationEvents().empty(); }, 30s))
            << root_.logText();
        const FilterTables isolated = splitTables(TestSupport::filterTables());
        for (const std::string* table : {&isolated.ipv4, &isolated.ipv6}) {
            EXPECT_NE(table->find(":INPUT DROP"), std::string::npos) << *table;
            EXPECT_NE(table->find(":OUTPUT DROP"), std::string::npos) << *table;
        }
        EXPECT_NE(isolated.ipv4.find("-A INPUT -s 127.0.0.1/32"), std::string::npos)
            << isolated.ipv4;
        EXPECT_FALSE(connects("127.0.0.2", "127.0.0.2", boundPort(other.get())))
            << "a new connection outside the exclusion is cut";
        EXPECT_NE(TestSupport::readWholeFile(statusPath)
                      .find("state=isolated\nreason=registration:isolate\n"),
                  std::string::npos);
        agent.signal(SIGKILL);
        ASSERT_EQ(agent.waitExit(10s), 128 + SIGKILL);
    }
    ASSERT_NE(TestSupport::filterTables(), before) << "the kill left the isolation in force";

    answerIsolation(0, "reg-2");
    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return isolationEvents().size() >= 2; }, 30s))
        << root_.logText();
    EXPECT_EQ(TestSupport::filterTables(), before);
    EXPECT_TRUE(connects("127.0.0.2", "127.0.0.2", boundPort(other.get())));
    EXPECT_NE(TestSupport::readWholeFile(statusPath)
                  .find("state=unisolated\nreason=registration:de-isolate\n"),
              std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitExit(20s).has_value());

    const std::vector<telem::IsolationStatusEvent> events = isolationEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].request_id(), "reg-1");
    EXPECT_EQ(events[0].requested_mode(), telem::IsolationStatusEvent::ISOLATE);
    EXPECT_EQ(events[0].status(), telem::SUCCESS) << events[0].error();
    EXPECT_EQ(events[1].request_id(), "reg-2");
    EXPECT_EQ(events[1].requested_mode(), telem::IsolationStatusEvent::DEISOLATE);
    EXPECT_EQ(events[1].status(), telem::SUCCESS) << events[1].error();
}

TEST_F(ResponseE2eTest, FetchRequestUploadsTheFileInThePartsTheServiceAsksFor) {
    constexpr size_t kPart = 64 * 1024;
    startService(std::to_string(kPart));
    std::string content(3 * kPart + 1234, '\0');
    std::mt19937 random(15);
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    const fs::path file = kept_ / "evidence.bin";
    TestSupport::writeWholeFile(file, content);

    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    ASSERT_EQ(service_->command("fetch " + file.string() + " u-1 triage"), "ok");
    const std::string answer = waitForUploads(30s);
    ASSERT_NE(answer, "ok []") << root_.logText();
    // The status record travels in the ordinary telemetry bundle, which the stop closes and sends.
    // The bundler stops before the upload service, so the stop must not come first.
    stopAfterStatusPosts(agent);

    rapidjson::Document uploads = parseUploads(answer);
    ASSERT_TRUE(uploads.IsArray() && uploads.Size() == 1) << answer;
    const auto& upload = uploads[0];
    EXPECT_STREQ(upload["request_id"].GetString(), "u-1");
    EXPECT_EQ(upload["parts"].GetUint(), 4u);
    EXPECT_TRUE(upload["hash_matches"].GetBool());
    EXPECT_TRUE(TestSupport::readWholeFile(upload["stored_path"].GetString()) == content)
        << "the service received other bytes";

    const auto statuses = uploadStatuses(1u);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].request_id(), "u-1");
    EXPECT_EQ(statuses[0].path(), file.string());
    EXPECT_EQ(statuses[0].status(), telem::SUCCESS) << statuses[0].error();
}

TEST_F(ResponseE2eTest, ALinkToAHugeFileIsRefusedAndTheSmallFetchBehindItArrives) {
    startService(std::to_string(64 * 1024));
    const fs::path huge = kept_ / "huge.img";
    TestSupport::writeWholeFile(huge, "x");
    fs::resize_file(huge, uint64_t{20} << 30);  // sparse: no disk, but 20 GiB to hash and send
    const fs::path link = kept_ / "link-to-huge";
    fs::create_symlink(huge, link);
    const fs::path small = kept_ / "hostname";
    TestSupport::writeWholeFile(small, "host-7\n");

    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    const auto ordered = std::chrono::steady_clock::now();
    ASSERT_EQ(service_->command("fetch " + link.string() + " u-link triage"), "ok");
    ASSERT_EQ(service_->command("fetch " + huge.string() + " u-huge triage"), "ok");
    ASSERT_EQ(service_->command("fetch " + small.string() + " u-small triage"), "ok");
    const std::string answer = waitForUploads(60s);
    ASSERT_NE(answer, "ok []") << root_.logText();
    EXPECT_LT(std::chrono::steady_clock::now() - ordered, 60s);
    stopAfterStatusPosts(agent);

    rapidjson::Document uploads = parseUploads(answer);
    ASSERT_TRUE(uploads.IsArray() && uploads.Size() == 1) << answer;
    EXPECT_STREQ(uploads[0]["request_id"].GetString(), "u-small");
    EXPECT_TRUE(uploads[0]["hash_matches"].GetBool());

    // Both refusals reach the service as failed statuses, in order, before the small success.
    const auto statuses = uploadStatuses(3u);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].request_id(), "u-link");
    EXPECT_EQ(statuses[0].status(), telem::FAILED);
    EXPECT_EQ(statuses[0].error(), "check: symbolic link refused");
    EXPECT_EQ(statuses[1].request_id(), "u-huge");
    EXPECT_EQ(statuses[1].status(), telem::FAILED);
    EXPECT_EQ(statuses[1].error(),
              "check: file of 21474836480 bytes is over the limit of 1073741824");
    EXPECT_EQ(statuses[2].request_id(), "u-small");
    EXPECT_EQ(statuses[2].status(), telem::SUCCESS);
}

// Whichever step of the upload API fails, and whatever the order, the service hears back once:
// a failed status that names the step and the reason, the success of an empty file, and the
// refusal of orders whose texts are over their bounds.
TEST_F(ResponseE2eTest, EveryOrderIsAnsweredOnceWhicheverStepFails) {
    startService(std::to_string(64 * 1024));
    const struct {
        const char* id;
        const char* step;  // the upload step made to fail
        const char* logged;
        const char* error;
    } failing[] = {
        {"u-req", "request", ":130 -1 request_resp: {500}",
         "request: request_resp: {500} {\"error\":\"upload step failing on purpose\"}"},
        {"u-part", "part", ":138 -1 part 1 answered 403", "parts: part 1 answered 403"},
        {"u-done", "complete", ":147 -1 complete_resp: {500}",
         "complete: complete_resp: {500} {\"error\":\"upload step failing on purpose\"}"},
    };
    const int failingStatus[] = {500, 403, 500};
    const fs::path empty = kept_ / "empty";
    TestSupport::writeWholeFile(empty, "");
    const std::string longId(300, 'L');

    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    for (size_t i = 0; i < std::size(failing); ++i) {
        const auto& f = failing[i];
        const fs::path file = kept_ / f.id;
        TestSupport::writeWholeFile(file, std::string("content of ") + f.id);
        const std::string control = std::string("upload-fail ") + f.step + " ";
        ASSERT_EQ(service_->command(control + std::to_string(failingStatus[i])), "ok");
        ASSERT_EQ(service_->command("fetch " + file.string() + " " + f.id + " triage"), "ok");
        // Error lines reach the log file at once.
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] { return root_.logText().find(f.logged) != std::string::npos; }, 30s))
            << f.id << "\n"
            << root_.logText();
        ASSERT_EQ(service_->command(control + "0"), "ok");
    }
    ASSERT_EQ(service_->command("fetch " + empty.string() + " u-empty triage"), "ok");
    ASSERT_EQ(service_->command("fetch " + empty.string() + " " + longId + " triage"), "ok");
    ASSERT_EQ(service_->command("isolate incident " + longId), "ok");
    const std::string answer = waitForUploads(30s);
    ASSERT_NE(answer, "ok []") << root_.logText();
    // One order more, refused at its check: the worker takes orders in turn, so once its error
    // line is in the log, every earlier order's status has been posted, however slow the machine.
    ASSERT_EQ(service_->command("fetch " + (kept_ / "absent").string() + " u-last triage"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return root_.logText().find(":130 -1 No such file") != std::string::npos; }, 30s))
        << root_.logText();
    stopAfterStatusPosts(agent);

    rapidjson::Document uploads = parseUploads(answer);
    ASSERT_TRUE(uploads.IsArray() && uploads.Size() == 1) << answer;
    EXPECT_STREQ(uploads[0]["request_id"].GetString(), "u-empty");
    EXPECT_EQ(uploads[0]["size"].GetUint64(), 0u);
    EXPECT_TRUE(uploads[0]["hash_matches"].GetBool());

    const std::string cutId(256, 'L');
    std::map<std::string, telem::FileUploadStatusEvent> byId;
    const auto statuses = uploadStatuses(std::size(failing) + 3);
    for (const auto& status : statuses) {
        EXPECT_TRUE(byId.emplace(status.request_id(), status).second)
            << "one status per order: " << status.request_id();
    }
    std::string ids;
    for (const auto& [id, status] : byId) {
        ids += id.substr(0, 12) + " ";
    }
    ASSERT_EQ(byId.size(), std::size(failing) + 3) << ids;
    EXPECT_EQ(byId["u-last"].status(), telem::FAILED);
    for (const auto& f : failing) {
        ASSERT_EQ(byId.count(f.id), 1u) << f.id;
        EXPECT_EQ(byId[f.id].status(), telem::FAILED) << f.id;
        EXPECT_EQ(byId[f.id].error(), f.error) << f.id;
    }
    EXPECT_EQ(byId["u-empty"].status(), telem::SUCCESS) << byId["u-empty"].error();
    ASSERT_EQ(byId.count(cutId), 1u);
    EXPECT_EQ(byId[cutId].status(), telem::FAILED);
    EXPECT_EQ(byId[cutId].error(), "order: request_id of 300 bytes over the bound of 256");

    const auto isolations = isolationEvents();
    ASSERT_EQ(isolations.size(), 1u);
    EXPECT_EQ(isolations[0].request_id(), cutId);
    EXPECT_EQ(isolations[0].status(), telem::FAILED);
    EXPECT_EQ(isolations[0].error(), "request_id of 300 bytes over the bound of 256");
    EXPECT_EQ(root_.logText().find(longId), std::string::npos)
        << "the long id is never logged whole";
}

// A hostile upload API or part host cannot make the agent read on: an answer past the upload
// road's bound, or one whose trailer never ends, fails its step at the bound, and a meta header
// that would frame the part request fails the order naming it.
TEST_F(ResponseE2eTest, HostileUploadAnswersEndTheirOrderWithAFailedStatus) {
    startService(std::to_string(64 * 1024));
    const std::string over = "answer of more than 1048576 bytes";
    const std::string refused =
        "meta header \"Content-Length\" refused: the agent frames its requests itself";
    const struct {
        const char* id;
        std::string setUp;  // the control command, and the one that undoes it
        std::string undo;
        std::string logged;
        std::string error;
    } hostile[] = {
        {"u-big", "upload-answer request huge", "upload-answer request off", ":130 -9 " + over,
         "request: " + over},
        {"u-trailer", "upload-answer part endless-trailer", "upload-answer part off",
         ":138 -9 " + over, "parts: " + over},
        {"u-done", "upload-answer complete huge", "upload-answer complete off", ":147 -9 " + over,
         "complete: " + over},
        {"u-meta", "upload-meta 436f6e74656e742d4c656e677468 30", "upload-meta clear",
         ":130 -1 " + refused, "request: " + refused},
    };
    TestSupport::AgentProcess agent(root_, agentOptions());
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    for (const auto& h : hostile) {
        const fs::path file = kept_ / h.id;
        TestSupport::writeWholeFile(file, std::string("content of ") + h.id);
        ASSERT_EQ(service_->command(h.setUp), "ok");
        ASSERT_EQ(service_->command("fetch " + file.string() + " " + h.id + " triage"), "ok");
        // Error lines reach the log file at once.
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] { return root_.logText().find(h.logged) != std::string::npos; }, 30s))
            << h.id << "\n"
            << root_.logText();
        ASSERT_EQ(service_->command(h.undo), "ok");
    }
    stopAfterStatusPosts(agent);

    EXPECT_EQ(service_->command("uploads"), "ok []");
    const auto statuses = uploadStatuses(std::size(hostile));
    ASSERT_EQ(statuses.size(), std::size(hostile));
    for (size_t i = 0; i < std::size(hostile); ++i) {
        EXPECT_EQ(statuses[i].request_id(), hostile[i].id);
        EXPECT_EQ(statuses[i].status(), telem::FAILED) << hostile[i].id;
        EXPECT_EQ(statuses[i].error(), hostile[i].error) << hostile[i].id;
    }
}

TEST_F(ResponseE2eTest, AStopThatHangsStillLiftsTheIsolationBeforeTheProcessEnds) {
    std::string why;
    if (!TestSupport::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    // Connection tracking on before the channel opens, so that the channel stays established.
    int code = 0;
    const std::string added = TestSupport::programOutput(
        {"/sbin/iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID", "-j", "DROP"},
        &code);
    ASSERT_EQ(code, 0) << added;
    const std::string before = TestSupport::filterTables();
    startService("5242880");
    TestSupport::AgentOptions options = agentOptions();
    options.env.push_back("OMBREL_TEST_HANG_SHUTDOWN=utmplogreader");
    TestSupport::AgentProcess agent(root_, options);
    ASSERT_EQ(service_->command("wait-channel 20000"), "ok") << root_.logText();
    ASSERT_EQ(service_->command("isolate incident r-1"), "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !isolationEvents().empty(); }, 20s))
        << root_.logText();
    ASSERT_NE(TestSupport::filterTables(), before);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(40s), 1) << root_.logText();
    EXPECT_NE(root_.logText().find("did not stop within"), std::string::npos);
    EXPECT_EQ(TestSupport::filterTables(), before);
    const std::string status = TestSupport::readWholeFile(root_.path("var/status/isolationstatus"));
    EXPECT_NE(status.find("state=unisolated\nreason=shutdown\n"), std::string::npos) << status;
}

}  // namespace
