/*
 * Checks the DNS worker: DnsHandlerThreadImpl parses each payload, asks a repeat filter about each
 * IPv4 address and writes frames to a descriptor. Here that descriptor is a pipe whose
 * non-blocking read end the test drains. A frame is a DnsFrame head followed by a serialized
 * agentdpi::DnsData body, and decodeFrames walks a stream of them. Further tests check how
 * buildDnsFrames splits answers into bodies no larger than kMaxBodySize. Others cover how run
 * stops on the shared running flag and how DnsPayloadQueue drops payloads once it is full.
 */
#include "dpi/output/dns_handler_thread_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dpi.pb.h"
#include "dpi/output/dns_frame_builder.h"
#include "dpi/output/dns_payload_queue.h"
#include "dpi/parse/dns_parser_impl.h"
#include "shared/dns_frame.h"
#include "tests/support/agent_process.h"
#include "tests/support/dns_message.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace TestSupport;

// Remembers addresses as the DNS cache does: the first name stays, a known address is a repeat.
class FakeRepeatFilter final : public RepeatFilter {
public:
    // emplace leaves an existing entry untouched and reports false for it. A known address is
    // therefore a repeat, and its first name is kept. Every look stores the time it was given.
    bool isRepeat(uint32_t address, const std::string& name, int64_t monotonicNs) override {
        times.push_back(monotonicNs);
        return !known.emplace(address, name).second;
    }
    std::map<uint32_t, std::string> known;
    std::vector<int64_t> times;
};

// One decoded answer. The address is kept as raw bytes, not as text.
struct Answer {
    std::string name;
    std::string address;  // bytes
    bool operator==(const Answer& other) const {
        return name == other.name && address == other.address;
    }
};

// Splits a stream into frames and parses each body; fails the test on a malformed frame.
std::vector<std::vector<Answer>> decodeFrames(const std::string& stream) {
    // Steps from head to head by kHeadSize plus the body size the head declares, collecting each
    // body's answers as one inner vector.
    std::vector<std::vector<Answer>> frames;
    size_t at = 0;
    while (at < stream.size()) {
        const auto* head = reinterpret_cast<const uint8_t*>(stream.data() + at);
        EXPECT_GE(stream.size() - at, DnsFrame::kHeadSize);
        EXPECT_TRUE(DnsFrame::hasMagic(head));
        const size_t size = DnsFrame::bodySize(head);
        EXPECT_TRUE(DnsFrame::bodySizeAccepted(size)) << size;
        EXPECT_LE(at + DnsFrame::kHeadSize + size, stream.size());
        agentdpi::DnsData data;
        EXPECT_TRUE(
            data.ParseFromArray(stream.data() + at + DnsFrame::kHeadSize, static_cast<int>(size)));
        std::vector<Answer> answers;
        for (const auto& answer : data.answers()) {
            answers.push_back({answer.name(), answer.addr()});
        }
        frames.push_back(answers);
        at += DnsFrame::kHeadSize + size;
    }
    return frames;
}

// The worker's output: the test reads what was written without waiting.
struct OutputPipe {
    // The read end is non-blocking, so written() returns once the pipe is empty instead of waiting
    // for more output.
    OutputPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        }
    }
    ~OutputPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Both ends start at -1 in case pipe2 fails.
    int fds[2] = {-1, -1};
};

class DnsWorkerTest : public ::testing::Test {
protected:
    // Hands the payload to handle() directly, without going through the queue or run().
    void handle(const std::string& message) {
        DnsPayload payload;
        payload.bytes.assign(message.begin(), message.end());
        handler_.handle(payload);
    }

    // Everything written so far.
    std::string written() {
        // Reads in 64 KiB chunks until read returns 0, or -1 with EAGAIN once the pipe is empty.
        std::string out;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(pipe_.fds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    OutputPipe pipe_;
    DnsPayloadQueue queue_;
    DnsParserImpl parser_;
    FakeRepeatFilter repeats_;
    ManualClock clock_;
    // Shared with the handler: run() keeps going while this is true.
    std::atomic<bool> running_{true};
    // Declared last, because members are initialised in declaration order and the handler takes
    // references to all the members above.
    DnsHandlerThreadImpl handler_{queue_, parser_, repeats_, clock_, running_, pipe_.fds[1]};
};

// The written bytes are compared against a fixed sequence, which pins down the exact head and body
// layout the agent reads.
TEST_F(DnsWorkerTest, OneAnswerBecomesTheFrameTheAgentReads) {
    handle(dnsResponse("a", {"192.0.2.1"}));
    const unsigned char expected[] = {0x44, 0x53, 0x0B, 0x00, 0x0A, 0x09, 0x0A, 0x01,
                                      0x61, 0x12, 0x04, 0xC0, 0x00, 0x02, 0x01};
    EXPECT_EQ(written(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST_F(DnsWorkerTest, KnownIpv4AddressesAreNotReportedAgainWhileIpv6AlwaysIs) {
    const std::string v6 = addressBytes("2001:db8::1");
    // Built by hand so that both the question and the answer have type AAAA.
    const std::string aaaa = dnsHeader(kDnsResponseFlags, 1, 1) +
                             dnsQuestion(dnsName("six.test"), kDnsTypeAaaa) +
                             dnsAnswer(dnsPointer(12), kDnsTypeAaaa, v6);
    struct Step {
        const char* what;
        std::string message;
        std::vector<Answer> frame;  // empty: nothing written
    };
    // A repeated address within one response is reported once. Known IPv4 addresses produce no
    // frame even under a new name, while the same IPv6 answer is written every time.
    const Step steps[] = {
        {"same address twice in one response",
         dnsResponse("x.test", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}),
         {{"x.test", addressBytes("192.0.2.1")}, {"x.test", addressBytes("192.0.2.2")}}},
        {"all addresses known", dnsResponse("x.test", {"192.0.2.2", "192.0.2.1"}), {}},
        {"known address under another name", dnsResponse("y.test", {"192.0.2.1"}), {}},
        {"IPv6 answer", aaaa, {{"six.test", v6}}},
        {"the same IPv6 answer again", aaaa, {{"six.test", v6}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Each step gets a new time, so stamps from different messages differ.
        clock_.advanceSeconds(1);
        const size_t looksBefore = repeats_.times.size();
        handle(step.message);
        const auto frames = decodeFrames(written());
        if (step.frame.empty()) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], step.frame);
        }
        // Every look the handler made for this message must carry the clock's time at that step.
        for (size_t i = looksBefore; i < repeats_.times.size(); ++i) {
            EXPECT_EQ(repeats_.times[i], clock_.monotonicNs()) << "one time stamp per message";
        }
    }
    EXPECT_EQ(repeats_.known.at(0x010200C0u), "x.test") << "the first name stays";
}

TEST_F(DnsWorkerTest, MessagesWithoutNewAddressAnswersWriteNothing) {
    const std::string cnameOnly = dnsHeader(kDnsResponseFlags, 1, 1) +
                                  dnsQuestion(dnsName("c.test")) +
                                  dnsAnswer(dnsPointer(12), kDnsTypeCname, dnsName("d.test"));
    // The query, the response without addresses and the CNAME-only response parse but yield
    // nothing. Only the 5-byte message fails to parse.
    testing::internal::CaptureStderr();
    for (const std::string& message :
         {dnsHeader(kDnsQueryFlags, 1, 0) + dnsQuestion(dnsName("q.test")),
          dnsResponse("none.test", {}), cnameOnly, std::string("short")}) {
        handle(message);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written(), "");
    // Only the message the parser rejected says so, with its length.
    EXPECT_EQ(err, "parse failed - 5\n");
}

TEST_F(DnsWorkerTest, FailedWriteIsSaidWithItsErrorNumberAndDropsTheFrame) {
    // Open for reading only: every write to it fails with EBADF.
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // A second handler that shares the fixture's parts but writes to the read-only descriptor.
    DnsHandlerThreadImpl handler(queue_, parser_, repeats_, clock_, running_, readOnly);
    const std::string message = dnsResponse("w.test", {"192.0.2.7"});
    testing::internal::CaptureStderr();
    // The message for the failed write is compared whole, so it must end without a newline.
    handler.handle(DnsPayload{{message.begin(), message.end()}});
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(readOnly);
    EXPECT_EQ(err, "write to stdout failed:" + std::to_string(EBADF)) << "no line end";
}

// The 0xFF byte becomes U+FFFD (EF BF BD), so the name is valid UTF-8 and ParseFromArray in
// decodeFrames succeeds.
TEST_F(DnsWorkerTest, NameThatIsNotUtf8IsRepairedSoTheFrameStillParses) {
    handle(dnsResponse("bad\xFF.test", {"192.0.2.5"}));
    const auto frames = decodeFrames(written());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              (std::vector<Answer>{{"bad\xEF\xBF\xBD.test", addressBytes("192.0.2.5")}}));
}

// Answer 7's name alone is kMaxBodySize bytes, too big for any body. It is counted as oversized
// and left out, and the other 19 answers fill 3 frames in their original order.
TEST(DnsFrameBuilder, AnswersBeyondOneBodySpreadOverFramesAndAnOversizedOneIsLeftOut) {
    DnsRecords records;
    for (int i = 0; i < 20; ++i) {
        DnsRecord record;
        record.name = std::string(1000, static_cast<char>('a' + i));
        record.addr = {192, 0, 2, static_cast<uint8_t>(i)};
        records.push_back(record);
    }
    records[7].name = std::string(DnsFrame::kMaxBodySize, 'x');

    std::vector<std::string> frames;
    size_t oversized = 0;
    buildDnsFrames(records, frames, oversized);
    EXPECT_EQ(oversized, 1u);
    std::string stream;
    for (const std::string& frame : frames) {
        stream += frame;
    }
    std::vector<Answer> all;
    for (const auto& frame : decodeFrames(stream)) {
        all.insert(all.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(frames.size(), 3u) << "eight answers of about 1 KiB fill one body";
    ASSERT_EQ(all.size(), 19u);
    // r runs over the records, skipping index 7, which no frame carries.
    for (size_t i = 0, r = 0; i < all.size(); ++i, ++r) {
        r += r == 7 ? 1 : 0;
        EXPECT_EQ(all[i].name, records[r].name);
    }
}

// The body that answers with names of these lengths (and IPv4 addresses) make.
size_t bodySizeOf(const std::vector<size_t>& nameLengths) {
    agentdpi::DnsData data;
    for (const size_t length : nameLengths) {
        agentdpi::DnsAnswer* answer = data.add_answers();
        answer->set_name(std::string(length, 'n'));
        answer->set_addr(std::string(4, '\1'));
    }
    return data.ByteSizeLong();
}

// `lengths` with one more name, as long as it takes to make a body of exactly `size` bytes.
std::vector<size_t> namesFilling(std::vector<size_t> lengths, size_t size) {
    // The added name grows one byte at a time until the body reaches `size`. The check then
    // confirms that size was hit exactly rather than passed.
    lengths.push_back(1);
    while (bodySizeOf(lengths) < size) {
        ++lengths.back();
    }
    EXPECT_EQ(bodySizeOf(lengths), size);
    return lengths;
}

// A body of exactly kMaxBodySize is allowed. When a single answer passes the limit, that answer is
// dropped. When a second answer would pass it, the answers are split into two frames instead.
TEST(DnsFrameBuilder, BodiesReachTheReadersLimitButNeverPassIt) {
    const std::vector<size_t> one = namesFilling({}, DnsFrame::kMaxBodySize);
    const std::vector<size_t> two = namesFilling({4000}, DnsFrame::kMaxBodySize);
    // A name of 120 bytes makes an answer of 128: its length takes two bytes, not one.
    const std::vector<size_t> longLength = namesFilling({120}, DnsFrame::kMaxBodySize);
    struct Case {
        const char* what;
        std::vector<size_t> nameLengths;
        size_t frames;
        size_t oversized;
    } cases[] = {
        {"one answer filling the body", one, 1, 0},
        {"one answer a byte over", {one[0] + 1}, 0, 1},
        {"two answers filling the body", two, 1, 0},
        {"two answers a byte over", {two[0], two[1] + 1}, 2, 0},
        {"a 128-byte answer and one filling the body", longLength, 1, 0},
        {"a 128-byte answer and one a byte over", {longLength[0], longLength[1] + 1}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsRecords records;
        for (const size_t length : c.nameLengths) {
            DnsRecord record;
            record.name = std::string(length, 'n');
            record.addr = {1, 1, 1, 1};
            records.push_back(record);
        }
        std::vector<std::string> frames;
        size_t oversized = 0;
        buildDnsFrames(records, frames, oversized);
        EXPECT_EQ(frames.size(), c.frames);
        EXPECT_EQ(oversized, c.oversized);
        std::string stream;
        for (const std::string& frame : frames) {
            stream += frame;
        }
        size_t answers = 0;
        for (const auto& frame : decodeFrames(stream)) {
            answers += frame.size();
        }
        EXPECT_EQ(answers, c.nameLengths.size() - c.oversized);
    }
}

TEST_F(DnsWorkerTest, RunHandlesQueuedMessagesAndAStopLeavesTheRestQueued) {
    // An empty payload is queued ahead of the real response, so the run loop has to get past it to
    // reach the response.
    queue_.push(std::make_shared<DnsPayload>(DnsPayload{{}}));
    std::string message = dnsResponse("run.test", {"192.0.2.9"});
    queue_.push(std::make_shared<DnsPayload>(DnsPayload{{message.begin(), message.end()}}));
    // run() pops and handles payloads until running_ turns false.
    std::thread worker([this] { handler_.run(); });
    std::string out;
    (void)waitUntil(
        [&] {
            out = written();
            return !out.empty();
        },
        std::chrono::seconds(2));
    const auto stopped = std::chrono::steady_clock::now();
    // The stop is timed from this point, so the join below shows how quickly an idle run() notices
    // the flag.
    running_ = false;
    worker.join();
    // An idle worker looks at the flag every 50 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
    ASSERT_EQ(decodeFrames(out).size(), 1u);

    queue_.push(std::make_shared<DnsPayload>(DnsPayload{{message.begin(), message.end()}}));
    // With the flag already false, run() returns without taking the queued payload, so the queue
    // still holds one.
    handler_.run();
    EXPECT_EQ(queue_.size(), 1u);
}

// The bound is 2. The third, fourth and fifth pushes are dropped and counted, pop returns the
// oldest payload first, and it returns nullptr once the queue is empty.
TEST(DnsPayloadQueue, FullQueueDropsAndCountsNewPayloads) {
    DnsPayloadQueue queue(2);
    for (uint8_t i = 0; i < 5; ++i) {
        queue.push(std::make_shared<DnsPayload>(DnsPayload{{i}}));
    }
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.pop()->bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(queue.pop()->bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(queue.pop(), nullptr);
}

}  // namespace
