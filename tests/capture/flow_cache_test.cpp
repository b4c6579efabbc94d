// The flow cache: aggregation, counting, flow numbers, collection, expiry, purge, clear, key texts.

#include "capture/network/flow_cache_impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "tests/support/fake_flow_event.h"

namespace {

using abschema::FlowKey;
using abschema::NetflowData;
using falco::FlowCache;
using falco::FlowCacheImpl;
using TestSupport::FakeFlowEvent;

// Exercises FlowCacheImpl by feeding it fake flow events through recordActivity and reading flows
// back with find, collect and purge. After the event and byte count, recordActivity takes four
// flags, used here as opening, closing, outbound direction and whether DNS flows are aggregated.
// collect marks and returns flows that are active or newly idle. purge removes the flows marked
// expired. Both require a guard from the same cache's lock(), which the helpers below take for a
// single call.
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;
// Times are in nanoseconds: kSecond is 1e9 of them, and the expiry tests add multiples of it to
// kT0.
constexpr uint64_t kT0 = 1'700'000'000'000'000'000ULL;
constexpr uint64_t kSecond = 1'000'000'000ULL;

// The key an aggregated flow is stored under: the source port is zeroed and the aggregated mark is
// set.
FlowKey aggregatedKey(FlowKey key) {
    key.srcPort = 0;
    key.aggregated = 1;
    return key;
}

// Holds the cache's lock for just this call and hands collect the guard it requires.
FlowCache::Flows collect(FlowCache& cache, uint64_t now) {
    FlowCache::Flows out;
    const FlowCache::Guard held = cache.lock();
    cache.collect(held, out, now);
    return out;
}

// The same for purge. The returned flows are the ones removed from the table.
FlowCache::Flows purge(FlowCache& cache) {
    FlowCache::Flows out;
    const FlowCache::Guard held = cache.lock();
    cache.purge(held, out);
    return out;
}

TEST(FlowCache, DnsQueriesAggregateOnlyWhenAskedIcmpAlwaysAndPortZeroNever) {
    // DNS over TCP (long answers, zone transfers) is aggregated like DNS over UDP.
    for (const auto& [aggregateDns, dnsProtocol] :
         {std::pair{true, kUdp}, std::pair{false, kUdp}, std::pair{true, kTcp}}) {
        SCOPED_TRACE(std::to_string(aggregateDns) + " " + std::to_string(dnsProtocol));
        FlowCacheImpl cache;
        auto first = FakeFlowEvent::ipv4(dnsProtocol, "10.0.0.5", 40001, "10.0.0.1", 53);
        auto second = FakeFlowEvent::ipv4(dnsProtocol, "10.0.0.5", 40002, "10.0.0.1", 53);
        // Two queries from ports 40001 and 40002, of 40 and 41 bytes. Aggregated, they merge into
        // one flow with 2 events and 81 bytes. Otherwise each keeps its own flow.
        cache.recordActivity(first.at(kT0), 40, false, false, true, aggregateDns);
        cache.recordActivity(second.at(kT0 + 1), 41, false, false, true, aggregateDns);
        NetflowData flow;
        if (aggregateDns) {
            ASSERT_EQ(cache.size(), 1u);
            ASSERT_TRUE(cache.find(aggregatedKey(first.key()), flow));
            EXPECT_EQ(flow.txEvents, 2u);
            EXPECT_EQ(flow.txBytes, 81u);
        } else {
            ASSERT_EQ(cache.size(), 2u);
            ASSERT_TRUE(cache.find(first.key(), flow));
            EXPECT_EQ(flow.txBytes, 40u);
        }

        auto ping = FakeFlowEvent::ipv4(kIcmp, "10.0.0.5", 7, "10.0.0.9", 0);
        // With aggregateDns false, the ping still lands under the aggregated key.
        cache.recordActivity(ping.at(kT0), 64, false, false, true, aggregateDns);
        EXPECT_TRUE(cache.find(aggregatedKey(ping.key()), flow)) << "ICMP is always aggregated";

        const std::size_t before = cache.size();
        // TCP and UDP to destination port 0 must leave the size unchanged.
        for (const uint8_t protocol : {kTcp, kUdp}) {
            auto portless = FakeFlowEvent::ipv4(protocol, "10.0.0.5", 5000, "10.0.0.9", 0);
            cache.recordActivity(portless.at(kT0), 10, true, false, true, aggregateDns);
        }
        EXPECT_EQ(cache.size(), before) << "a destination port 0 records nothing";
    }
}

TEST(FlowCache, TcpOpeningsAndClosingsCountOnceAndUdpHasNoStartOrEnd) {
    FlowCacheImpl cache;
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    // A close on an unknown key comes first and must create nothing.
    cache.recordActivity(tcp.at(kT0 + 10), 0, false, true, false, true);
    EXPECT_EQ(cache.size(), 0u) << "a close of an unknown flow creates nothing";

    cache.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    cache.recordActivity(tcp.at(kT0 + 1), 100, false, false, true, true);
    cache.recordActivity(tcp.at(kT0 + 2), 0, true, false, true, true);  // changes nothing at all
    cache.recordActivity(tcp.at(kT0 + 3), 30, false, false, false, true);
    cache.recordActivity(tcp.at(kT0 + 4), 0, false, true, false, true);
    cache.recordActivity(tcp.at(kT0 + 5), 0, false, true, false, true);  // changes nothing at all
    NetflowData flow;
    ASSERT_TRUE(cache.find(tcp.key(), flow));
    // startTime is the first opening and endTime the first closing. The repeat opening at kT0 + 2
    // and the repeat closing at kT0 + 5 move neither, nor lastActivity.
    EXPECT_EQ(flow.startTime, kT0);
    EXPECT_EQ(flow.endTime, kT0 + 4);
    EXPECT_EQ(flow.lastActivity, kT0 + 4);
    EXPECT_EQ(flow.createTime, kT0);
    EXPECT_EQ(flow.txEvents, 2u) << "the connect and one write";
    EXPECT_EQ(flow.txBytes, 100u);
    EXPECT_EQ(flow.rxEvents, 1u);
    EXPECT_EQ(flow.rxBytes, 30u);
    EXPECT_EQ(flow.processKey, tcp.getProcessKey());
    EXPECT_EQ(flow.processCreateTime, 77u);
    EXPECT_EQ(flow.exePath, "/usr/bin/client");
    // Numbers start at 1 and count up per new flow: tcp 1, udp 2, reused 3.
    EXPECT_EQ(flow.flowId, 1u);

    auto udp = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 6000, "10.0.0.7", 9999);
    // UDP: the connect counts one outbound event with 0 bytes, the bare close counts nothing, and
    // the close carrying 7 bytes adds bytes but no event. No start or end time is set.
    cache.recordActivity(udp.at(kT0), 0, true, false, true, true);
    cache.recordActivity(udp.at(kT0 + 1), 0, false, true, false, true);
    cache.recordActivity(udp.at(kT0 + 2), 7, false, true, true, true);
    ASSERT_TRUE(cache.find(udp.key(), flow));
    EXPECT_EQ(flow.txEvents, 1u) << "a UDP connect is one outbound event; a close is none";
    EXPECT_EQ(flow.txBytes, 7u) << "a close's bytes count";
    EXPECT_EQ(flow.rxEvents, 0u) << "a close is no event";
    EXPECT_EQ(flow.startTime, 0u);
    EXPECT_EQ(flow.endTime, 0u);
    EXPECT_EQ(flow.flowId, 2u);

    // A TCP flow first seen by its data and then closed: an opening on the same key (a port used
    // again) does not restart it, and changes nothing at all.
    auto reused = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51515, "192.0.2.7", 443);
    cache.recordActivity(reused.at(kT0), 40, false, false, true, true);
    cache.recordActivity(reused.at(kT0 + 1), 0, false, true, false, true);
    cache.recordActivity(reused.at(kT0 + 2), 0, true, false, true, true);
    ASSERT_TRUE(cache.find(reused.key(), flow));
    EXPECT_EQ(flow.startTime, 0u);
    EXPECT_EQ(flow.endTime, kT0 + 1);
    EXPECT_EQ(flow.lastActivity, kT0 + 1);
    EXPECT_EQ(flow.txEvents, 1u);
    EXPECT_EQ(flow.flowId, 3u);
}

TEST(FlowCache, FlowNumbersSkipZeroWhenTheyWrap) {
    // The argument is the last number handed out. a gets max; b would get 0, which is skipped, so
    // b gets 1.
    FlowCacheImpl cache(std::numeric_limits<uint64_t>::max() - 1);
    auto a = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 1000, "10.0.0.6", 80);
    auto b = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 1001, "10.0.0.6", 80);
    cache.recordActivity(a.at(kT0), 1, false, false, true, true);
    cache.recordActivity(b.at(kT0), 1, false, false, true, true);
    NetflowData flow;
    ASSERT_TRUE(cache.find(a.key(), flow));
    EXPECT_EQ(flow.flowId, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(cache.find(b.key(), flow));
    EXPECT_EQ(flow.flowId, 1u);
}

TEST(FlowCache, CollectTakesActiveFlowsAndExpiresIdleOnesWhichPurgeThenRemoves) {
    FlowCacheImpl cache;
    auto idle = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 1000, "10.0.0.6", 99);
    auto almost = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 1001, "10.0.0.6", 99);
    auto closed = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 1002, "10.0.0.6", 80);
    // idle and almost are UDP flows last active at kT0 and kT0 + 1. closed is a TCP flow opened
    // and closed at kT0.
    cache.recordActivity(idle.at(kT0), 1, false, false, true, true);
    cache.recordActivity(almost.at(kT0 + 1), 1, false, false, true, true);
    cache.recordActivity(closed.at(kT0), 0, true, false, true, true);
    cache.recordActivity(closed.at(kT0), 0, false, true, false, true);

    EXPECT_EQ(collect(cache, kT0 + kSecond).size(), 3u)
        << "the first collect takes every active flow";
    // Nothing moved since the first collect, so the second returns nothing.
    EXPECT_TRUE(collect(cache, kT0 + 2 * kSecond).empty());

    const uint64_t now = kT0 + 70 * kSecond;  // idle: exactly 70 s; almost: one ns less
    const FlowCache::Flows expired = collect(cache, now);
    // At exactly 70 s of quiet idle expires, while almost, one nanosecond short, stays active.
    ASSERT_EQ(expired.size(), 1u) << "the closed flow is marked but not returned";
    EXPECT_EQ(expired[0]->key, idle.key());
    EXPECT_EQ(expired[0]->expiredAt, now);
    NetflowData flow;
    ASSERT_TRUE(cache.find(closed.key(), flow));
    EXPECT_EQ(flow.expiredAt, now);
    ASSERT_TRUE(cache.find(almost.key(), flow));
    EXPECT_EQ(flow.expiredAt, 0u);
    EXPECT_TRUE(collect(cache, now).empty()) << "a flow goes idle once: the next collect skips it";

    // Purge takes out and returns the two flows marked expired, idle and closed.
    const FlowCache::Flows purged = purge(cache);
    EXPECT_EQ(purged.size(), 2u);
    EXPECT_EQ(cache.size(), 1u) << "only expired flows go";
    EXPECT_TRUE(cache.find(almost.key(), flow));

    // An expired flow that sees activity before the purge starts over.
    collect(cache, now + 80 * kSecond);
    cache.recordActivity(almost.at(now + 81 * kSecond), 5, false, false, true, true);
    ASSERT_TRUE(cache.find(almost.key(), flow));
    EXPECT_EQ(flow.expiredAt, 0u);
    EXPECT_EQ(flow.txBytes, 5u);
    EXPECT_EQ(flow.flowId, 4u);
}

// An event without a time leaves the flow's last activity at 0: a collect finds such a flow idle
// and marks it expired, but the purge leaves it in place.
TEST(FlowCache, PurgeLeavesAFlowWithoutALastActivityInPlace) {
    FlowCacheImpl cache;
    auto timeless = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 1000, "10.0.0.6", 99);
    auto idle = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 1001, "10.0.0.6", 99);
    // An event time of 0 leaves lastActivity at 0.
    cache.recordActivity(timeless.at(0), 1, false, false, true, true);
    cache.recordActivity(idle.at(kT0), 1, false, false, true, true);
    ASSERT_EQ(collect(cache, kT0 + kSecond).size(), 2u);
    const uint64_t now = kT0 + 70 * kSecond;
    // Both flows count as idle at this time, so both are marked expired and returned.
    ASSERT_EQ(collect(cache, now).size(), 2u);
    NetflowData flow;
    ASSERT_TRUE(cache.find(timeless.key(), flow));
    ASSERT_EQ(flow.lastActivity, 0u);
    ASSERT_EQ(flow.expiredAt, now);

    // Of the two expired flows, only idle is taken out.
    const FlowCache::Flows purged = purge(cache);
    ASSERT_EQ(purged.size(), 1u);
    EXPECT_EQ(purged[0]->key, idle.key());
    EXPECT_TRUE(cache.find(timeless.key(), flow));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(FlowCache, AnEventRecordedAfterACollectIsCollectedNextTimeWhateverItsTime) {
    FlowCacheImpl cache;
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    cache.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    cache.recordActivity(tcp.at(kT0 + 1), 100, false, false, true, true);
    ASSERT_EQ(collect(cache, kT0 + 2 * kSecond).size(), 1u);
    // The event loop runs behind the clock: the close happened before that collect but reaches
    // the cache after it. It must not wait for later activity that a closed flow never has.
    cache.recordActivity(tcp.at(kT0 + kSecond), 0, false, true, false, true);
    // The close at kT0 + 1 s comes back from this collect even though it predates the collect at
    // kT0 + 2 s. The next collect finds nothing new.
    const FlowCache::Flows later = collect(cache, kT0 + 33 * kSecond);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]->endTime, kT0 + kSecond);
    EXPECT_TRUE(collect(cache, kT0 + 64 * kSecond).empty());
}

TEST(FlowCache, CollectAndPurgeRefuseAGuardOfAnotherLock) {
    FlowCacheImpl cache;
    FlowCacheImpl other;
    FlowCache::Flows out;
    const FlowCache::Guard foreign = other.lock();
    // A guard from another cache's lock, or a default-constructed guard, is refused with
    // std::logic_error.
    EXPECT_THROW(cache.collect(foreign, out, kT0), std::logic_error);
    EXPECT_THROW(cache.purge(FlowCache::Guard(), out), std::logic_error);
}

TEST(FlowCache, ClearEmptiesTheTableAndLaterActivityStartsAFreshFlow) {
    FlowCacheImpl cache;
    auto tcp = FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443);
    auto udp = FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 6000, "10.0.0.7", 9999);
    cache.recordActivity(tcp.at(kT0), 0, true, false, true, true);
    cache.recordActivity(tcp.at(kT0 + 1), 100, false, false, true, true);
    cache.recordActivity(udp.at(kT0), 7, false, false, true, true);
    ASSERT_EQ(cache.size(), 2u);

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    NetflowData flow;
    EXPECT_FALSE(cache.find(tcp.key(), flow));
    EXPECT_FALSE(cache.find(udp.key(), flow));

    // The new flow starts from scratch: 30 bytes, one event, no start time since no opening
    // followed the clear, and this event's time as createTime.
    cache.recordActivity(tcp.at(kT0 + 2), 30, false, false, true, true);
    ASSERT_TRUE(cache.find(tcp.key(), flow));
    EXPECT_EQ(flow.txBytes, 30u) << "nothing of the cleared flow is carried over";
    EXPECT_EQ(flow.txEvents, 1u);
    EXPECT_EQ(flow.startTime, 0u);
    EXPECT_EQ(flow.createTime, kT0 + 2);
}

TEST(FlowCache, KeyTextsNameProtocolAddressesPortsAndProcess) {
    struct Case {
        FakeFlowEvent event;
        bool aggregated;
        const char* text;
    };
    // Text format: IP version (with A when aggregated), protocol, source address and port, arrow,
    // destination address and port, then the pid. Aggregation shows as source port 0.
    const Case cases[] = {
        {FakeFlowEvent::ipv4(kTcp, "10.0.0.5", 51514, "192.0.2.7", 443, 4711), false,
         "4 6 10.0.0.5 51514 -> 192.0.2.7 443 pid:4711"},
        {FakeFlowEvent::ipv4(kUdp, "10.0.0.5", 40000, "10.0.0.1", 53, 812), true,
         "4A 17 10.0.0.5 0 -> 10.0.0.1 53 pid:812"},
        {FakeFlowEvent::ipv6(kUdp, "2001:db8::1", 5353, "2001:db8::2", 53, 77), true,
         "6A 17 2001:db8::1 0 -> 2001:db8::2 53 pid:77"},
    };
    for (const Case& c : cases) {
        FlowKey key = c.event.key();
        if (c.aggregated) {
            // applyAggregation with true must succeed on these DNS keys before the text is taken.
            ASSERT_TRUE(falco::applyAggregation(key, true));
        }
        std::string src, dst;
        EXPECT_EQ(falco::keyText(key, src, dst), c.text);
    }
    NetflowData flow;
    flow.key = cases[0].event.key();
    flow.startTime = 1;
    flow.txEvents = 3;
    flow.rxEvents = 2;
    flow.txBytes = 300;
    flow.rxBytes = 200;
    // flowText adds a bracketed part after the key text, in which 3/2 are the outbound/inbound
    // events and 300/200 the outbound/inbound bytes.
    EXPECT_EQ(falco::flowText(flow),
              "4 6 10.0.0.5 51514 -> 192.0.2.7 443 pid:4711 [O  3/2 300/200]");
    // flowText also fills the flow's dstText with the destination address.
    EXPECT_EQ(flow.dstText, "192.0.2.7");
}

}  // namespace
