// The packet-socket observer fed with synthetic socket enter events through the capture library.

#include "capture/network/netsniff_observer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "core/config/config_props.h"
#include "records/net_sniff_event_data.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/synthetic_capture.h"

namespace {

using abschema::NetSniffEventData;
using TestSupport::SyntheticCapture;

constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;

// Fixture whose destructor resets the shared configuration singleton, so a test that disables the
// observer leaves the next test on the default configuration.
class NetSniffObserverTest : public ::testing::Test {
protected:
    ~NetSniffObserverTest() override { ConfigProps::instance().resetForTesting(); }

    // Collects whatever an observer created with &sink_ reports; the second test reads it back in
    // the order of its cases.
    TestSupport::RecordingSink sink_;
};

// The kind table is cached per tier: a configuration change shows only once getEventKinds is
// called with a different tier (here 7).
TEST_F(NetSniffObserverTest, TheConfigurationSwitchReachesTheTableWithTheNextTier) {
    auto observer = falco::SinspEventNetSniffObserver::create(&sink_);
    // With the default configuration, the socket enter event is the only wanted slot, marked 1.
    const auto enabled = observer->getEventKinds(1, true);
    EXPECT_EQ(enabled[PPME_SOCKET_SOCKET_E], 1u);
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), 1u), 1);

    ConfigProps::instance().resetForTesting(
        {{"observers.pcap.enabled", ConfigValue::ofBool(false)}});
    EXPECT_EQ(observer->getEventKinds(1, true), enabled) << "the same tier keeps the cached table";
    const auto disabled = observer->getEventKinds(7, true);
    EXPECT_EQ(std::count(disabled.begin(), disabled.end(), 0u), static_cast<long>(disabled.size()));
    // A null event is refused, returning false, both here and in the separately created observer
    // below.
    EXPECT_FALSE(observer->handleEvent(nullptr));

    // The log comes from a fresh observer handling a null event. ASSERT_TRUE stops the test when
    // no log was obtained, and an error-level ('E') line with the given text must appear in it.
    const auto log = TestSupport::logLinesOf([] {
        TestSupport::RecordingSink sink;
        (void)falco::SinspEventNetSniffObserver::create(&sink)->handleEvent(nullptr);
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "22 3d8ac:142 ")) << *log;
}

// Packet sockets for all protocols, SOCK_PACKET sockets and raw inet sockets are reported,
// whatever SOCK_CLOEXEC or SOCK_NONBLOCK flags they carry. A packet socket bound to ETH_P_IP, a
// datagram packet socket, a stream socket and a raw unix socket are not. Three iptables paths are
// left out, while look-alike paths (iptables-legacy-save, /usr/local/sbin/iptables,
// xtables-nft-multi) are still reported.
TEST_F(NetSniffObserverTest, CaptureCapableSocketsAreReportedWhateverTheirTypeFlags) {
    struct Case {
        uint32_t domain;
        uint32_t type;
        uint32_t protocol;
        const char* exePath;
        bool reported;
        bool withProtocol = true;  // an event without it reads as protocol 0
    };
    // In network byte order, as the socket call takes it; records are compared with this same
    // value.
    const uint32_t all = htons(ETH_P_ALL);
    const Case cases[] = {
        {AF_PACKET, SOCK_RAW, all, "/usr/sbin/tcpdump", true},
        {AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, all, "/usr/sbin/tcpdump", true},
        {AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, 0, "/usr/bin/sniffer", false},
        {AF_PACKET, SOCK_PACKET, 0, "/usr/bin/sniffer", true},
        {AF_PACKET, SOCK_RAW, htons(ETH_P_IP), "/usr/bin/sniffer", false},
        {AF_INET, SOCK_RAW, IPPROTO_ICMP, "/usr/bin/ping", true},
        {AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6, "/usr/bin/ping", true},
        {AF_INET, SOCK_STREAM, 0, "/usr/bin/curl", false},
        {AF_UNIX, SOCK_RAW, 0, "/usr/bin/x", false},
        {AF_PACKET, SOCK_RAW, all, "/usr/sbin/ip6tables-restore", false},
        {AF_PACKET, SOCK_RAW, all, "/sbin/iptables", false},
        {AF_PACKET, SOCK_RAW, all, "/usr/bin/iptables-nft", false},
        {AF_PACKET, SOCK_RAW, all, "/usr/sbin/iptables-legacy-save", true},
        {AF_PACKET, SOCK_RAW, all, "/usr/local/sbin/iptables", true},
        {AF_PACKET, SOCK_RAW, all, "/usr/sbin/xtables-nft-multi", true},
        {AF_PACKET, SOCK_RAW, 0, "/usr/bin/sniffer", true, false},
        {AF_INET, SOCK_RAW, 0, "/usr/bin/ping", true, false},
    };
    SyntheticCapture capture;
    // Each case gets its own pid counting up from 970001, a create time of 4000+pid and an event
    // time of kTs+pid. For example, the first case has pid 970001, create time 974001 and event
    // time kTs+970001.
    int64_t pid = 970'000;
    for (const Case& c : cases) {
        ++pid;
        capture.addProcess(pid, "prog", c.exePath, {"-i", "lo"}, "/", 4000 + pid);
        // Without the third parameter the event has two, and the observer reads it as protocol 0;
        // both such cases are still reported, with protocol 0.
        if (c.withProtocol) {
            capture.add(kTs + pid, pid, PPME_SOCKET_SOCKET_E, 3, c.domain, c.type, c.protocol);
        } else {
            capture.add(kTs + pid, pid, PPME_SOCKET_SOCKET_E, 2, c.domain, c.type);
        }
    }
    auto observer = falco::SinspEventNetSniffObserver::create(&sink_);
    // All 17 socket events count as handled, including those that produce no record, so handling
    // and reporting are separate outcomes.
    EXPECT_EQ(capture.dispatchTo(*observer), std::size(cases)) << "every socket event is handled";
    // An event of a type it did not ask for is handed back, whoever hands it.
    SyntheticCapture stray;
    stray.addProcess(969'999, "mount", "/usr/bin/mount");
    // A mount exit event, which is not in the observer's kind table.
    stray.add(kTs, 969'999, PPME_SYSCALL_MOUNT_X, 4, int64_t{0}, "none", "/x", "tmpfs");
    std::size_t strays = 0;
    stray.forEach([&](sinsp_evt* event) {
        ++strays;
        EXPECT_FALSE(observer->handleEvent(event));
    });
    EXPECT_EQ(strays, 1u);

    const auto records = sink_.records();
    // Records come one per reported case, in case order; next walks them and skips unreported
    // cases, and the final check rules out extra records.
    std::size_t next = 0;
    pid = 970'000;
    for (const Case& c : cases) {
        ++pid;
        if (!c.reported) {
            continue;
        }
        ASSERT_LT(next, records.size()) << c.exePath << " " << c.type;
        const auto* record = records[next++]->asNetSniffEvent();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->actor.pid, pid) << c.exePath;
        EXPECT_EQ(record->domain, c.domain);
        EXPECT_EQ(record->protocol, c.protocol);
        // Every reported socket gets kSockFilter, whatever its domain.
        EXPECT_EQ(record->sniffType, NetSniffEventData::kSockFilter);
        EXPECT_EQ(record->eventTime, kTs + pid);
        EXPECT_EQ(record->actor.createTime, static_cast<uint64_t>(4000 + pid));
        // The key is built from the same pid, create time, name and arguments that addProcess
        // registered.
        EXPECT_EQ(record->actor.processKey,
                  makeProcessKey(pid, 4000 + pid, falco::processNameHash("prog", {"-i", "lo"})));
    }
    EXPECT_EQ(next, records.size());
}

}  // namespace
