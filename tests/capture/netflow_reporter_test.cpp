// The flow reporter on a real flow cache and DNS cache: what is due, deltas, start and end marks,
// coalescing, record sizes, tier L, purging, host names, and records that keep their figures.

#include "capture/network/netflow_reporter.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "capture/netflow_report.h"
#include "capture/network/flow_cache_impl.h"
#include "records/netflow_report_data.h"
#include "shared/dns_cache_impl.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/fake_flow_event.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"

namespace {

using abschema::NetflowData;
using abschema::NetflowReportData;
using TestSupport::FakeFlowEvent;

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint64_t kT0 = 1'700'000'000'000'000'000ULL;
constexpr uint64_t kSecond = 1'000'000'000ULL;

uint32_t ipv4(const char* text) {
    uint32_t address = 0;
    inet_pton(AF_INET, text, &address);
    return address;
}

class NetflowReporterTest : public ::testing::Test {
protected:
    NetflowReporterTest() : names_(clock_), reporter_(flows_, names_, [this] { return tier_; }) {}

    // The report records posted since the last call.
    std::vector<std::shared_ptr<NetflowReportData>> report(uint64_t now, bool purge = false) {
        reporter_.report(&sink_, now, purge);
        std::vector<std::shared_ptr<NetflowReportData>> reports;
        const auto records = sink_.records();
        for (std::size_t i = seen_; i < records.size(); ++i) {
            auto report = std::dynamic_pointer_cast<NetflowReportData>(records[i]);
            EXPECT_TRUE(report);
            reports.push_back(report);
        }
        seen_ = records.size();
        return reports;
    }

    // The flows of the reports, in order.
    static std::vector<NetflowData> flowsOf(
        const std::vector<std::shared_ptr<NetflowReportData>>& reports) {
        std::vector<NetflowData> flows;
        for (const auto& report : reports) {
            for (const auto& flow : report->flows) {
                flows.push_back(*flow);
            }
        }
        return flows;
    }

    TestSupport::ManualClock clock_;
    falco::FlowCacheImpl flows_;
    DnsCacheImpl names_;
    int tier_ = 0;
    falco::NetflowReporter reporter_;
    TestSupport::RecordingSink sink_;
    std::size_t seen_ = 0;
};

TEST_F(NetflowReporterTest, TcpFlowIsReportedAtItsStartEvery300SecondsAndAtItsEnd) {
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    flows_.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    flows_.recordActivity(tcp.at(kT0 + 1), 500, false, false, true, true);
    flows_.recordActivity(tcp.at(kT0 + 2), 1500, false, false, false, true);

    auto flows = flowsOf(report(kT0 + 31 * kSecond));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].startFlag, 1);
    EXPECT_EQ(flows[0].deltaTxEvents, 2u);
    EXPECT_EQ(flows[0].deltaTxBytes, 500u);
    EXPECT_EQ(flows[0].deltaRxEvents, 1u);
    EXPECT_EQ(flows[0].deltaRxBytes, 1500u);
    EXPECT_EQ(flows[0].srcText, "10.0.0.5");
    EXPECT_EQ(flows[0].dstText, "192.0.2.7");

    flows_.recordActivity(tcp.at(kT0 + 40 * kSecond), 100, false, false, true, true);
    EXPECT_TRUE(report(kT0 + 62 * kSecond).empty()) << "reported again only after 300 s";
    flows_.recordActivity(tcp.at(kT0 + 300 * kSecond), 100, false, false, true, true);
    EXPECT_TRUE(report(kT0 + 331 * kSecond - 1).empty()) << "one nanosecond short of 300 s";
    flows_.recordActivity(tcp.at(kT0 + 331 * kSecond - 1), 100, false, false, true, true);
    flows = flowsOf(report(kT0 + 331 * kSecond));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].startFlag, 0) << "the start goes out once";
    EXPECT_EQ(flows[0].deltaTxEvents, 3u);
    EXPECT_EQ(flows[0].deltaTxBytes, 300u);

    // Every later report, periodic or final, leaves the start out for good.
    flows_.recordActivity(tcp.at(kT0 + 400 * kSecond), 100, false, false, true, true);
    flows = flowsOf(report(kT0 + 631 * kSecond));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].startFlag, 0) << "third report";
    EXPECT_EQ(flows[0].deltaTxEvents, 1u);

    flows_.recordActivity(tcp.at(kT0 + 640 * kSecond), 0, false, true, false, true);
    flows = flowsOf(report(kT0 + 662 * kSecond));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].endTime, kT0 + 640 * kSecond);
    EXPECT_EQ(flows[0].deltaTxEvents + flows[0].deltaRxEvents, 0u);
    EXPECT_EQ(flows[0].startFlag, 0) << "fourth report, the end";
}

TEST_F(NetflowReporterTest, FlowsWithoutNewsAreNotDueAndExpiredOnesLeaveWithoutAFinalReport) {
    auto udp = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 6000, "10.0.0.7", 9999);
    flows_.recordActivity(udp.at(kT0), 0, true, false, true, true);
    EXPECT_TRUE(report(kT0 + kSecond).empty()) << "a UDP connect alone is not due";

    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "10.0.0.7", 80);
    flows_.recordActivity(tcp.at(kT0 + kSecond + 1), 0, true, false, true, true);
    ASSERT_EQ(flowsOf(report(kT0 + 2 * kSecond)).size(), 1u);
    // Idle 70 s with nothing new: expired by the collect, skipped, then purged.
    EXPECT_TRUE(report(kT0 + 71 * kSecond).empty());
    EXPECT_EQ(flows_.size(), 2u) << "a pass that collects nothing does not purge";
    flows_.recordActivity(
        FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7001, "10.0.0.7", 80).at(kT0 + 72 * kSecond), 0, true,
        false, true, true);
    ASSERT_EQ(flowsOf(report(kT0 + 73 * kSecond, true)).size(), 1u);
    EXPECT_EQ(flows_.size(), 1u) << "the purge removed both expired flows";
}

// A closed flow that goes idle is marked expired by the collect but not returned; a purging pass
// that collects nothing else stops there and leaves it for the next pass that has news.
TEST_F(NetflowReporterTest, APurgingPassThatCollectsNothingLeavesTheCacheAsItIs) {
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "10.0.0.7", 80);
    flows_.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    flows_.recordActivity(tcp.at(kT0 + 1), 0, false, true, false, true);
    ASSERT_EQ(flowsOf(report(kT0 + kSecond)).size(), 1u);

    EXPECT_TRUE(report(kT0 + 71 * kSecond, true).empty());
    EXPECT_EQ(flows_.size(), 1u) << "nothing collected: no purge";
    flows_.recordActivity(
        FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7001, "10.0.0.7", 80).at(kT0 + 72 * kSecond), 0, true,
        false, true, true);
    ASSERT_EQ(flowsOf(report(kT0 + 73 * kSecond, true)).size(), 1u);
    EXPECT_EQ(flows_.size(), 1u) << "the next purging pass with news removed the closed flow";
}

// News that came while the flow waited out its 300 s goes out when the flow expires, not later.
TEST_F(NetflowReporterTest, AnExpiringFlowReportsTheNewsItHeldBackAtOnce) {
    auto udp = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 6000, "10.0.0.7", 9999);
    flows_.recordActivity(udp.at(kT0), 10, false, false, true, true);
    const auto first = flowsOf(report(kT0 + 31 * kSecond));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].startFlag, 0) << "a flow without a start time has no start to report";
    flows_.recordActivity(udp.at(kT0 + 40 * kSecond), 20, false, false, true, true);
    EXPECT_TRUE(report(kT0 + 62 * kSecond).empty());

    const auto flows = flowsOf(report(kT0 + 124 * kSecond));  // idle 84 s: expired
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].expiredAt, kT0 + 124 * kSecond);
    EXPECT_EQ(flows[0].deltaTxEvents, 1u);
    EXPECT_EQ(flows[0].deltaTxBytes, 20u);
}

// Six like connections: six flows emitted, one aggregate listed, one record posted.
TEST_F(NetflowReporterTest, APassLogsTheFlowsItEmittedListedAndPosted) {
    const auto run = TestSupport::logLinesAndResultOf([&] {
        for (uint16_t port = 50000; port < 50006; ++port) {
            flows_.recordActivity(
                FakeFlowEvent::ipv4(kTcp, "10.0.0.5", port, "192.0.2.7", 443).at(kT0 + port), 0,
                true, false, true, true);
        }
        return std::to_string(report(kT0 + kSecond).size()) + " records";
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "1 records") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'D', "19 3c12e:627 6 1 1")) << run->log;
}

TEST_F(NetflowReporterTest, FiveOrMoreLikeConnectionsFoldIntoOneAggregate) {
    // Five like connections are enough for an aggregate; four are not.
    for (uint16_t port = 50000; port < 50005; ++port) {
        auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", port, "192.0.2.7", 443);
        flows_.recordActivity(tcp.at(kT0 + port), 0, true, false, true, true);
        flows_.recordActivity(tcp.at(kT0 + port), 10, false, false, true, true);
        flows_.recordActivity(tcp.at(kT0 + port), 3, false, false, false, true);
    }
    for (uint16_t port = 60000; port < 60004; ++port) {
        auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", port, "192.0.2.8", 443);
        flows_.recordActivity(tcp.at(kT0 + port), 0, true, false, true, true);
    }
    const auto flows = flowsOf(report(kT0 + 31 * kSecond));
    ASSERT_EQ(flows.size(), 5u) << "one aggregate and four single flows";
    const NetflowData& aggregate = flows[0];
    EXPECT_EQ(aggregate.key.srcPort, 0);
    EXPECT_EQ(aggregate.key.aggregated, 1);
    EXPECT_EQ(aggregate.coalescedCount, 6u);
    EXPECT_EQ(aggregate.deltaTxEvents, 10u);
    EXPECT_EQ(aggregate.deltaTxBytes, 50u);
    EXPECT_EQ(aggregate.deltaRxEvents, 5u);
    EXPECT_EQ(aggregate.deltaRxBytes, 15u);
    EXPECT_EQ(aggregate.startFlag, 0);
    // The aggregate stands in the place of one of its flows: its number, times and process are
    // that flow's (flow n of this test is the connection from port 50000 + n - 1).
    ASSERT_GE(aggregate.flowId, 1u);
    ASSERT_LE(aggregate.flowId, 5u);
    const uint64_t own = kT0 + 50000 + aggregate.flowId - 1;
    EXPECT_EQ(aggregate.createTime, own);
    EXPECT_EQ(aggregate.startTime, own);
    EXPECT_EQ(aggregate.lastActivity, own);
    EXPECT_EQ(aggregate.processKey, (uint64_t{4711} << 32) | 0x1234);
    EXPECT_EQ(aggregate.processCreateTime, 77u);
    for (std::size_t i = 1; i < flows.size(); ++i) {
        EXPECT_EQ(flows[i].key.aggregated, 0);
        EXPECT_EQ(flows[i].dstText, "192.0.2.8");
    }

    // The five were reported once with their start mark; when they close, the aggregate made of
    // them carries no start, although the flow it copies still holds its mark from that report.
    for (uint16_t port = 50000; port < 50005; ++port) {
        auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", port, "192.0.2.7", 443);
        flows_.recordActivity(tcp.at(kT0 + 40 * kSecond + port), 0, false, true, false, true);
    }
    const auto closed = flowsOf(report(kT0 + 62 * kSecond));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].key.aggregated, 1);
    EXPECT_EQ(closed[0].coalescedCount, 6u);
    EXPECT_EQ(closed[0].startFlag, 0);
    // Nor does it carry the copied flow's figures of that report: a close adds no event or byte.
    EXPECT_EQ(closed[0].deltaTxEvents, 0u);
    EXPECT_EQ(closed[0].deltaTxBytes, 0u);
}

TEST_F(NetflowReporterTest, RecordsHoldAtMost65FlowsAndShareTheirTimestamp) {
    for (const std::size_t count : {130u, 131u}) {
        falco::FlowCacheImpl flows;
        falco::NetflowReporter reporter(flows, names_, [] { return 0; });
        for (uint32_t pid = 1; pid <= count; ++pid) {
            auto udp = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 4000, "10.0.0.6", 7000, pid);
            flows.recordActivity(udp.at(kT0), 1, false, false, false, true);
        }
        TestSupport::RecordingSink sink;
        reporter.report(&sink, kT0 + kSecond, false);
        const auto records = sink.records();
        ASSERT_EQ(records.size(), count == 130 ? 2u : 3u);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto* report = records[i]->asNetflowReport();
            ASSERT_NE(report, nullptr);
            EXPECT_EQ(report->flows.size(), i < 2 ? 65u : 1u);
            EXPECT_EQ(report->timestamp, kT0 + kSecond);
        }
    }
}

TEST_F(NetflowReporterTest, AtTierLowOnlyEverySecondPassWorks) {
    tier_ = 1;
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "10.0.0.7", 80);
    flows_.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    EXPECT_TRUE(report(kT0 + kSecond).empty());
    EXPECT_EQ(flowsOf(report(kT0 + 2 * kSecond)).size(), 1u);
    // And so on: the third pass rests, the fourth reports what came since the second.
    auto later = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7001, "10.0.0.7", 80);
    flows_.recordActivity(later.at(kT0 + 2 * kSecond + 1), 0, true, false, true, true);
    EXPECT_TRUE(report(kT0 + 3 * kSecond).empty());
    EXPECT_EQ(flowsOf(report(kT0 + 4 * kSecond)).size(), 1u);
}

TEST_F(NetflowReporterTest, TheLastPassReportsEveryFlowWithNewsAndPurgesNothing) {
    tier_ = 1;  // the last pass works whatever the tier
    auto busy = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "10.0.0.7", 80);
    auto closing = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7001, "10.0.0.7", 81);
    auto quiet = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7002, "10.0.0.7", 82);
    auto fresh = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 7003, "10.0.0.8", 9999);
    for (auto* event : {&busy, &closing, &quiet}) {
        flows_.recordActivity(event->at(kT0), 0, true, false, true, true);
    }
    (void)report(kT0 + kSecond);
    ASSERT_EQ(flowsOf(report(kT0 + 2 * kSecond)).size(), 3u);

    // Seconds later: more data on one flow (not due again for 300 s in a periodic pass), the end
    // of another, nothing on the third, and a new flow.
    flows_.recordActivity(busy.at(kT0 + 3 * kSecond), 700, false, false, true, true);
    flows_.recordActivity(closing.at(kT0 + 3 * kSecond), 0, false, true, false, true);
    flows_.recordActivity(fresh.at(kT0 + 3 * kSecond), 50, false, false, true, true);
    reporter_.reportLast(&sink_, kT0 + 5 * kSecond);
    std::map<uint16_t, NetflowData> last;
    for (const auto& report : sink_.records()) {
        if (report->asNetflowReport() == nullptr) {
            continue;
        }
        for (const auto& flow : report->asNetflowReport()->flows) {
            if (flow->lastReportTime == kT0 + 5 * kSecond) {
                last[flow->key.srcPort] = *flow;
            }
        }
    }
    ASSERT_EQ(last.size(), 3u) << "the quiet flow has nothing to tell";
    EXPECT_EQ(last[7000].deltaTxBytes, 700u);
    EXPECT_EQ(last[7001].endTime, kT0 + 3 * kSecond);
    EXPECT_EQ(last[7003].deltaTxBytes, 50u);
    EXPECT_EQ(flows_.size(), 4u) << "nothing is purged";
}

TEST_F(NetflowReporterTest, ClientIpv4FlowsTakeTheirHostNameFromTheDnsCache) {
    names_.add(ipv4("192.0.2.7"), "www.example.org", timespec{});
    names_.add(ipv4("10.0.0.5"), "client.example.org", timespec{});
    flows_.recordActivity(FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "192.0.2.7", 443).at(kT0), 0,
                          true, false, true, true);
    flows_.recordActivity(
        FakeFlowEvent::ipv4(kTcp, "192.0.2.7", 7001, "10.0.0.5", 22).asServer().at(kT0), 0, true,
        false, false, true);
    flows_.recordActivity(
        // Its first four bytes are those of the IPv4 address the cache knows.
        FakeFlowEvent::ipv6(kTcp, "2001:db8::1", 7002, "c000:207::2", 443).at(kT0), 0, true, false,
        true, true);
    std::map<uint16_t, std::string> names;
    for (const NetflowData& flow : flowsOf(report(kT0 + kSecond))) {
        names[flow.key.srcPort] = flow.dnsName;
    }
    EXPECT_EQ(names,
              (std::map<uint16_t, std::string>{{7000, "www.example.org"}, {7001, ""}, {7002, ""}}));

    // The name learnt stays the flow's: the address ages out of the DNS cache (a purge runs at
    // every 1000th new address) and is learnt again under another name; the flow's next report
    // keeps the first name, while a new flow to the address takes the new one.
    clock_.advanceSeconds(DnsCacheImpl::kUnusedSeconds);
    // The two addresses above and these make 1000 new ones; none was added or looked up since.
    for (uint32_t other = 1; other <= DnsCacheImpl::kPurgePeriod - 2; ++other) {
        names_.add(htonl(0x0a800000 + other), "filler.example.org", timespec{});
    }
    ASSERT_EQ(names_.size(), 0u) << "the purge drops every address unused for 600 s";
    names_.add(ipv4("192.0.2.7"), "cdn.example.net", timespec{});
    flows_.recordActivity(FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7000, "192.0.2.7", 443)
                              .at(kT0 + 2 * kSecond),
                          0, false, true, true, true);
    flows_.recordActivity(
        FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 7003, "192.0.2.7", 443).at(kT0 + 2 * kSecond), 0,
        true, false, true, true);
    names.clear();
    for (const NetflowData& flow : flowsOf(report(kT0 + 3 * kSecond))) {
        names[flow.key.srcPort] = flow.dnsName;
    }
    EXPECT_EQ(names, (std::map<uint16_t, std::string>{{7000, "www.example.org"},
                                                      {7003, "cdn.example.net"}}));
}

TEST_F(NetflowReporterTest, PostedRecordsKeepTheFiguresOfTheirPass) {
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    flows_.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    flows_.recordActivity(tcp.at(kT0 + 1), 100, false, false, true, true);
    const auto first = report(kT0 + kSecond);
    // The bundler may encode the first record only after later passes changed the flow.
    flows_.recordActivity(tcp.at(kT0 + kSecond + 2), 900, false, false, true, true);
    flows_.recordActivity(tcp.at(kT0 + kSecond + 3), 0, false, true, false, true);
    const auto second = report(kT0 + 2 * kSecond);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    const NetflowData& early = *first[0]->flows[0];
    EXPECT_EQ(early.deltaTxBytes, 100u);
    EXPECT_EQ(early.startFlag, 1);
    EXPECT_EQ(early.endTime, 0u);
    EXPECT_EQ(second[0]->flows[0]->deltaTxBytes, 900u);
}

// A sink that hands records to another thread, as the bundler does.
class QueueSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(record));
        posted_.notify_one();
    }
    void postSerialized(const std::string&, int) override {}

    // Waits for the next record; null once `done` is set and the queue is empty.
    std::shared_ptr<abschema::TelemData> take(const std::atomic<bool>& done) {
        std::unique_lock<std::mutex> guard(lock_);
        while (queue_.empty()) {
            if (done.load()) {
                return nullptr;
            }
            posted_.wait_for(guard, std::chrono::milliseconds(5));
        }
        auto record = std::move(queue_.front());
        queue_.pop_front();
        return record;
    }

private:
    std::mutex lock_;  // guards queue_
    std::condition_variable posted_;
    std::deque<std::shared_ptr<abschema::TelemData>> queue_;
};

TEST_F(NetflowReporterTest, ConcurrentRecordingReportingAndEncodingLoseNoByte) {
    constexpr uint32_t kFlows = 64;
    constexpr uint64_t kEventsPerFlow = 3000;
    constexpr uint64_t kStep = kSecond / 2;  // event time per event: a flow is never idle 70 s
    std::atomic<uint64_t> clock{kT0};
    std::atomic<bool> recording{true};
    std::atomic<bool> reportingDone{false};
    QueueSink sink;

    std::atomic<std::size_t> passes{0};
    // The event loop: every flow opens, then sends 1 to kEventsPerFlow bytes, then closes. Every
    // 100 rounds it lets at least one pass run, so that passes fall among its events however the
    // machine schedules the threads.
    std::thread eventLoop([&] {
        for (uint64_t i = 1; i <= kEventsPerFlow; ++i) {
            if (i % 100 == 0) {
                const std::size_t seen = passes.load();
                while (passes.load() == seen) {
                    std::this_thread::yield();
                }
            }
            for (uint32_t pid = 1; pid <= kFlows; ++pid) {
                auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 40000, "192.0.2.7", 443, pid);
                if (i == 1) {
                    flows_.recordActivity(tcp.at(clock.load()), 0, true, false, true, true);
                }
                flows_.recordActivity(tcp.at(clock.fetch_add(kStep) + kStep), i, false, false, true,
                                      true);
            }
        }
        for (uint32_t pid = 1; pid <= kFlows; ++pid) {
            auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 40000, "192.0.2.7", 443, pid);
            flows_.recordActivity(tcp.at(clock.fetch_add(kStep) + kStep), 0, false, true, false,
                                  true);
        }
        recording = false;
    });
    // The main loop: a pass now and then; a flow is due again every 300 s of event time.
    std::thread mainLoop([&] {
        while (recording.load()) {
            reporter_.report(&sink, clock.load(), (passes.load() + 1) % 4 == 0);
            ++passes;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        reporter_.report(&sink, clock.load() + kSecond, false);
        reportingDone = true;
    });
    // The bundler: reads the records while the flows go on changing.
    std::map<uint32_t, uint64_t> bytes, events;
    std::map<uint32_t, int> reports, ends;
    std::thread bundler([&] {
        while (auto record = sink.take(reportingDone)) {
            for (const auto& flow : record->asNetflowReport()->flows) {
                bytes[flow->key.pid] += flow->deltaTxBytes;
                events[flow->key.pid] += flow->deltaTxEvents;
                reports[flow->key.pid] += 1;
                ends[flow->key.pid] += flow->endTime != 0 ? 1 : 0;
            }
        }
    });
    eventLoop.join();
    mainLoop.join();
    bundler.join();

    ASSERT_EQ(bytes.size(), kFlows);
    EXPECT_GE(passes.load(), kEventsPerFlow / 100) << "the passes ran while the flows changed";
    for (uint32_t pid = 1; pid <= kFlows; ++pid) {
        EXPECT_EQ(bytes[pid], kEventsPerFlow * (kEventsPerFlow + 1) / 2) << pid;
        EXPECT_EQ(events[pid], kEventsPerFlow + 1) << pid << ": the connect and every send";
        EXPECT_GT(reports[pid], 2) << pid;
        EXPECT_GE(ends[pid], 1) << pid;
    }
}

// The agent's passes run over the process-wide flow cache: a periodic pass reports a new flow, and
// the last pass at a stop reports the news of seconds later, which a periodic one holds back.
TEST(AgentNetflowReports, TheAgentsPassesReportTheProcessWideFlowCache) {
    falco::FlowCache& cache = falco::FlowCache::instance();
    ASSERT_EQ(cache.size(), 0u) << "a test left flows in the process-wide cache";
    struct Cleared {
        falco::FlowCache& cache;
        ~Cleared() { cache.clear(); }
    } cleared{cache};
    const auto flowsPosted = [](const TestSupport::RecordingSink& sink) {
        std::vector<NetflowData> flows;
        for (const auto& record : sink.records()) {
            for (const auto& flow : record->asNetflowReport()->flows) {
                flows.push_back(*flow);
            }
        }
        return flows;
    };
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    cache.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    TestSupport::RecordingSink sink;
    falco::reportNetflows(&sink, kT0 + kSecond, false);
    auto flows = flowsPosted(sink);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].key.srcPort, 51514);
    EXPECT_EQ(flows[0].startFlag, 1);

    cache.recordActivity(tcp.at(kT0 + 2 * kSecond), 100, false, false, true, true);
    falco::reportLastNetflows(&sink, kT0 + 3 * kSecond);
    flows = flowsPosted(sink);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[1].deltaTxBytes, 100u);
}

}  // namespace
