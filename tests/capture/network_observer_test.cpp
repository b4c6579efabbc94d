// The network observer fed with synthetic socket events through the capture library's parsers,
// recording into a flow cache of its own.

#include "capture/network/network_observer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/network/flow_cache_impl.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "core/config/config_props.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/synthetic_capture.h"

namespace {

using abschema::FlowKey;
using abschema::NetflowData;
using TestSupport::SyntheticCapture;

// Base event time; each event in a test adds a small offset so that start and end times identify
// the event that set them.
constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;
// The single process every event belongs to.
constexpr int64_t kPid = 962'001;

// The capture library's packed socket tuple: family, source address and port, destination
// address and port (ports in host order).
std::string tuple4(const char* src, uint16_t srcPort, const char* dst, uint16_t dstPort) {
    // The layout is 1 family byte, a 4-byte address, a 2-byte port, a 4-byte address and a 2-byte
    // port, 13 bytes in all. inet_pton writes the addresses in network order, while the ports are
    // copied as stored in memory.
    std::string packed(1, static_cast<char>(PPM_AF_INET));
    uint32_t address = 0;
    inet_pton(AF_INET, src, &address);
    packed.append(reinterpret_cast<const char*>(&address), 4);
    packed.append(reinterpret_cast<const char*>(&srcPort), 2);
    inet_pton(AF_INET, dst, &address);
    packed.append(reinterpret_cast<const char*>(&address), 4);
    packed.append(reinterpret_cast<const char*>(&dstPort), 2);
    return packed;
}

std::string tuple6(const char* src, uint16_t srcPort, const char* dst, uint16_t dstPort) {
    // The same layout with 16-byte addresses, 37 bytes in all.
    std::string packed(1, static_cast<char>(PPM_AF_INET6));
    uint8_t address[16];
    inet_pton(AF_INET6, src, address);
    packed.append(reinterpret_cast<const char*>(address), 16);
    packed.append(reinterpret_cast<const char*>(&srcPort), 2);
    inet_pton(AF_INET6, dst, address);
    packed.append(reinterpret_cast<const char*>(address), 16);
    packed.append(reinterpret_cast<const char*>(&dstPort), 2);
    return packed;
}

// This is a view into packed; the temporary strings passed here live until the end of the add call
// that uses them.
scap_const_sized_buffer bytes(const std::string& packed) { return {packed.data(), packed.size()}; }

FlowKey key4(uint8_t protocol, const char* src, uint16_t srcPort, const char* dst, uint16_t dstPort,
             uint8_t serverRole = 0) {
    // The flow cache key the observer is expected to produce for kPid. inet_pton fills the first 4
    // bytes of each address, and serverRole 1 marks the accepting side.
    FlowKey key;
    key.pid = static_cast<uint32_t>(kPid);
    key.protocol = protocol;
    inet_pton(AF_INET, src, key.srcAddr);
    inet_pton(AF_INET, dst, key.dstAddr);
    key.srcPort = srcPort;
    key.dstPort = dstPort;
    key.serverRole = serverRole;
    return key;
}

FlowKey key6(uint8_t protocol, const char* src, uint16_t srcPort, const char* dst,
             uint16_t dstPort) {
    // Like key4, but with isIpv6 set and 16-byte addresses.
    FlowKey key;
    key.pid = static_cast<uint32_t>(kPid);
    key.protocol = protocol;
    key.isIpv6 = 1;
    inet_pton(AF_INET6, src, key.srcAddr);
    inet_pton(AF_INET6, dst, key.dstAddr);
    key.srcPort = srcPort;
    key.dstPort = dstPort;
    return key;
}

class NetworkObserverTest : public ::testing::Test {
protected:
    // The process is registered before any event, so every event's pid resolves to curl with
    // create time 555.
    NetworkObserverTest() { capture_.addProcess(kPid, "curl", "/usr/bin/curl", {"-s"}, "/", 555); }

    void socket(uint64_t ts, int64_t fd, uint32_t domain = PPM_AF_INET,
                uint32_t type = SOCK_STREAM) {
        // The socket exit carries the new descriptor as its result and protocol 0, so the type
        // decides the flow protocol.
        capture_.add(ts, kPid, PPME_SOCKET_SOCKET_X, 4, fd, domain, type, uint32_t{0});
    }
    void connect(uint64_t ts, int64_t fd, const std::string& tuple, int64_t res = 0) {
        // A result of 0 is success; a negative result is an errno failure.
        capture_.add(ts, kPid, PPME_SOCKET_CONNECT_X, 3, res, bytes(tuple), fd);
    }
    void sendto(uint64_t ts, int64_t fd, int64_t res) {
        // Only the enter event names the descriptor, so it is added just before the exit at the
        // same time. The exit's result is the byte count.
        capture_.add(ts, kPid, PPME_SOCKET_SENDTO_E, 3, fd, uint32_t{1000},
                     scap_const_sized_buffer{nullptr, 0});
        capture_.add(ts, kPid, PPME_SOCKET_SENDTO_X, 2, res, scap_const_sized_buffer{nullptr, 0});
    }
    void recvfrom(uint64_t ts, int64_t fd, int64_t res) {
        capture_.add(ts, kPid, PPME_SOCKET_RECVFROM_E, 2, fd, uint32_t{1000});
        capture_.add(ts, kPid, PPME_SOCKET_RECVFROM_X, 3, res, scap_const_sized_buffer{nullptr, 0},
                     scap_const_sized_buffer{nullptr, 0});
    }
    void read(uint64_t ts, int64_t fd, int64_t res) {
        capture_.add(ts, kPid, PPME_SYSCALL_READ_E, 2, fd, uint32_t{1000});
        capture_.add(ts, kPid, PPME_SYSCALL_READ_X, 4, res, scap_const_sized_buffer{nullptr, 0}, fd,
                     uint32_t{1000});
    }
    // Both events are added, so the descriptor's flow is closed at ts.
    void close(uint64_t ts, int64_t fd) {
        capture_.add(ts, kPid, PPME_SYSCALL_CLOSE_E, 1, fd);
        capture_.add(ts, kPid, PPME_SYSCALL_CLOSE_X, 1, int64_t{0});
    }

    // Dispatches the capture at `tier`; how many events the observer used.
    std::size_t run(uint8_t tier = falco::kTierHigh) {
        // A new observer over flows_ on every call, so flows_ gathers what one dispatch produced.
        auto observer = falco::SinspEventNetworkObserver::create(nullptr, flows_, true);
        return capture_.dispatchTo(*observer, tier);
    }

    SyntheticCapture capture_;
    falco::FlowCacheImpl flows_;
};

TEST_F(NetworkObserverTest, TheTierDecidesWhichDataCallsAreWatched) {
    using falco::SinspEventNetworkObserver;
    // Slots hold 0 for kinds that are not wanted. The other values group the kinds: 1 for connect
    // and accept, 2 for close and shutdown, 3 for recvfrom and 4 for read. The low tier omits
    // recvfrom, the default tier adds it, and the high tier also adds read.
    const auto low = SinspEventNetworkObserver::buildKinds(falco::kTierLow);
    const auto normal = SinspEventNetworkObserver::buildKinds(falco::kTierDefault);
    const auto high = SinspEventNetworkObserver::buildKinds(falco::kTierHigh);
    for (const auto* kinds : {&low, &normal, &high}) {
        EXPECT_EQ((*kinds)[PPME_SOCKET_CONNECT_X], 1u);
        EXPECT_EQ((*kinds)[PPME_SOCKET_ACCEPT4_6_X], 1u);
        EXPECT_EQ((*kinds)[PPME_SYSCALL_CLOSE_X], 2u);
        EXPECT_EQ((*kinds)[PPME_SOCKET_SHUTDOWN_X], 2u);
    }
    EXPECT_EQ(low[PPME_SOCKET_RECVFROM_X], 0u);
    EXPECT_EQ(normal[PPME_SOCKET_RECVFROM_X], 3u);
    EXPECT_EQ(normal[PPME_SYSCALL_READ_X], 0u);
    EXPECT_EQ(high[PPME_SOCKET_RECVFROM_X], 3u);
    EXPECT_EQ(high[PPME_SYSCALL_READ_X], 4u);
    EXPECT_EQ(high[PPME_SOCKET_CONNECT_E], 0u) << "enter events are never wanted";

    auto observer = SinspEventNetworkObserver::create(nullptr, flows_, true);
    EXPECT_FALSE(observer->handleEvent(nullptr));
}

// The 7 events used are the connect, two sends, two receives (one of them empty), the socket read
// and the close. The socket exit, the file read and the connect on fd 9 are not used.
TEST_F(NetworkObserverTest, ATcpExchangeBetweenLoopbackAddressesIsCountedOnItsFlow) {
    socket(kTs, 5);
    connect(kTs + 1, 5, tuple4("127.0.0.2", 40000, "127.0.0.3", 8080));
    sendto(kTs + 2, 5, 100);
    recvfrom(kTs + 3, 5, 50);
    recvfrom(kTs + 4, 5, 0);  // the peer closed: handled, nothing counted
    read(kTs + 5, 5, 7);
    sendto(kTs + 6, 5, 1);  // a single byte is data like any other
    // Not used: a read of a regular file, and a connect on a descriptor the library never saw.
    capture_.addFileFd(kPid, 7, "/etc/hosts", PPM_O_RDONLY);
    read(kTs + 7, 7, 10);
    // Descriptor 9 had no socket exit, so the library knows no socket for it.
    connect(kTs + 8, 9, tuple4("127.0.0.2", 40001, "127.0.0.3", 8081));
    close(kTs + 9, 5);
    EXPECT_EQ(run(), 7u);

    EXPECT_EQ(flows_.size(), 1u);
    NetflowData flow;
    ASSERT_TRUE(flows_.find(key4(6, "127.0.0.2", 40000, "127.0.0.3", 8080), flow));
    EXPECT_EQ(flow.startTime, kTs + 1);
    EXPECT_EQ(flow.endTime, kTs + 9);
    // The connect counts as one transmit event beside the two sends (3 in all), with bytes
    // 100+1=101. Receives are 50+7=57 over 2 events, and the zero-byte recvfrom adds nothing.
    EXPECT_EQ(flow.txEvents, 3u);
    EXPECT_EQ(flow.txBytes, 101u);
    EXPECT_EQ(flow.rxEvents, 2u);
    EXPECT_EQ(flow.rxBytes, 57u);
    EXPECT_EQ(flow.processCreateTime, 555u);
    EXPECT_EQ(flow.processKey, makeProcessKey(kPid, 555, falco::processNameHash("curl", {"-s"})));
    EXPECT_EQ(flow.exePath, "/usr/bin/curl");
}

// At the default tier read exits are not wanted, so the flow exists from its connect but has no
// receive events.
TEST_F(NetworkObserverTest, AtTheDefaultTierPlainReadsAreNotCounted) {
    socket(kTs, 5);
    connect(kTs + 1, 5, tuple4("127.0.0.2", 40000, "127.0.0.3", 8080));
    read(kTs + 2, 5, 7);
    run(falco::kTierDefault);
    NetflowData flow;
    ASSERT_TRUE(flows_.find(key4(6, "127.0.0.2", 40000, "127.0.0.3", 8080), flow));
    EXPECT_EQ(flow.rxEvents, 0u);
}

TEST_F(NetworkObserverTest, OnlyTheLoopbackAddressItselfAndFailedConnectsAreLeftOut) {
    socket(kTs, 5);
    connect(kTs + 1, 5, tuple4("127.0.0.1", 40000, "10.0.0.1", 80));
    socket(kTs + 2, 6);
    connect(kTs + 3, 6, tuple4("127.0.0.2", 40001, "10.0.0.1", 80));
    socket(kTs + 4, 7);
    connect(kTs + 5, 7, tuple4("127.0.0.2", 40002, "10.0.0.1", 81), -111);
    socket(kTs + 6, 8, PPM_AF_INET6);
    connect(kTs + 7, 8, tuple6("::ffff:127.0.0.1", 40003, "2001:db8::2", 80));
    socket(kTs + 8, 9, PPM_AF_INET6);
    connect(kTs + 9, 9, tuple6("2001:db8::1", 40004, "2001:db8::2", 80));
    socket(kTs + 10, 10, PPM_AF_UNIX);
    // A unix tuple: the family byte, 16 zero bytes and the socket path.
    capture_.add(kTs + 11, kPid, PPME_SOCKET_CONNECT_X, 3, int64_t{0},
                 bytes(std::string(1, static_cast<char>(PPM_AF_UNIX)) + std::string(16, '\0') +
                       "/run/x.sock"),
                 int64_t{10});
    // The library keeps the tuple of a non-blocking connect still in progress; it opens nothing.
    socket(kTs + 12, 11);
    connect(kTs + 13, 11, tuple4("127.0.0.2", 40005, "10.0.0.1", 82), -EINPROGRESS);
    run();

    ASSERT_EQ(flows_.size(), 2u);
    NetflowData flow;
    EXPECT_TRUE(flows_.find(key4(6, "127.0.0.2", 40001, "10.0.0.1", 80), flow));
    // Built by hand, equal to key6(6, "2001:db8::1", 40004, "2001:db8::2", 80).
    FlowKey ipv6;
    ipv6.pid = static_cast<uint32_t>(kPid);
    ipv6.protocol = 6;
    ipv6.isIpv6 = 1;
    inet_pton(AF_INET6, "2001:db8::1", ipv6.srcAddr);
    inet_pton(AF_INET6, "2001:db8::2", ipv6.dstAddr);
    ipv6.srcPort = 40004;
    ipv6.dstPort = 80;
    EXPECT_TRUE(flows_.find(ipv6, flow));
}

TEST_F(NetworkObserverTest, AnAcceptedConnectionIsAnInboundServerSideFlow) {
    // The accept exit's result, 11, is the new descriptor. The tuple order is kept in the key and
    // serverRole is set to 1, and the accept itself counts as one receive event.
    capture_.add(kTs, kPid, PPME_SOCKET_ACCEPT4_6_X, 5, int64_t{11},
                 bytes(tuple4("127.0.0.2", 51000, "127.0.0.3", 8080)), uint32_t{0}, uint32_t{0},
                 uint32_t{0});
    EXPECT_EQ(run(), 1u);
    NetflowData flow;
    ASSERT_TRUE(flows_.find(key4(6, "127.0.0.2", 51000, "127.0.0.3", 8080, 1), flow));
    EXPECT_EQ(flow.rxEvents, 1u);
    EXPECT_EQ(flow.txEvents, 0u);
    EXPECT_EQ(flow.startTime, kTs);
}

// Either end alone on an unset or loopback address leaves the connection out.
TEST_F(NetworkObserverTest, AConnectionWithEitherEndUnsetOrOnLoopbackIsLeftOut) {
    struct Case {
        bool ipv6;
        const char* src;
        const char* dst;
        bool recorded;
    };
    const Case cases[] = {
        {false, "10.0.0.5", "10.0.0.1", true},
        {false, "0.0.0.0", "10.0.0.1", false},
        {false, "10.0.0.5", "0.0.0.0", false},
        {false, "10.0.0.5", "127.0.0.1", false},
        {false, "127.0.0.1", "10.0.0.1", false},
        {true, "2001:db8::1", "2001:db8::2", true},
        {true, "::", "2001:db8::2", false},
        {true, "2001:db8::1", "::", false},
        {true, "::1", "2001:db8::2", false},
        {true, "2001:db8::1", "::1", false},
        {true, "::ffff:127.0.0.1", "2001:db8::2", false},
        {true, "2001:db8::1", "::ffff:127.0.0.1", false},
        {true, "::ffff:10.0.0.1", "2001:db8::2", true},
    };
    // Each case gets its own descriptor from 10 and two consecutive timestamps.
    int64_t fd = 10;
    uint64_t ts = kTs;
    for (const Case& c : cases) {
        socket(ts++, fd, c.ipv6 ? PPM_AF_INET6 : PPM_AF_INET);
        connect(ts++, fd, c.ipv6 ? tuple6(c.src, 40000, c.dst, 80) : tuple4(c.src, 40000, c.dst, 80));
        ++fd;
    }
    const std::size_t used = run();

    size_t recorded = 0;
    for (const Case& c : cases) {
        const FlowKey key = c.ipv6 ? key6(6, c.src, 40000, c.dst, 80)
                                   : key4(6, c.src, 40000, c.dst, 80);
        NetflowData flow;
        EXPECT_EQ(flows_.find(key, flow), c.recorded) << c.src << " -> " << c.dst;
        recorded += c.recorded ? 1 : 0;
    }
    EXPECT_EQ(flows_.size(), recorded);
    // Here 3 connects are used and no socket exit, so the count of used events equals the count of
    // flows.
    EXPECT_EQ(used, recorded) << "a connection left out is no event used";
}

// TCP, UDP and ICMP sockets make flows under their protocol numbers (ICMP folded into one flow per
// process and peer); a raw socket makes none.
TEST_F(NetworkObserverTest, TcpUdpAndIcmpSocketsMakeFlowsAndOtherProtocolsDoNot) {
    const struct {
        const char* name;
        uint32_t type;
        uint32_t protocol;
        uint8_t flowProtocol;  // 0: no flow
        bool aggregated = false;
    } cases[] = {
        {"TCP", SOCK_STREAM, 0, 6},
        {"UDP", SOCK_DGRAM, 0, 17},
        {"ICMP", SOCK_DGRAM, IPPROTO_ICMP, 1, true},
        {"raw", SOCK_RAW, IPPROTO_RAW, 0},
    };
    int64_t fd = 10;
    uint64_t ts = kTs;
    for (const auto& c : cases) {
        capture_.add(ts++, kPid, PPME_SOCKET_SOCKET_X, 4, fd, uint32_t{PPM_AF_INET}, c.type,
                     c.protocol);
        // Source port 40000+fd keeps the sockets apart, for example TCP on fd 10 uses 40010. The
        // ICMP flow is keyed with port 0 and aggregated set instead.
        connect(ts++, fd, tuple4("10.0.0.5", static_cast<uint16_t>(40000 + fd), "10.0.0.1", 123));
        sendto(ts++, fd, 10);
        ++fd;
    }
    const std::size_t used = run();

    fd = 10;
    size_t flows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = static_cast<uint16_t>(40000 + fd++);
        NetflowData flow;
        if (c.flowProtocol == 0) {
            continue;
        }
        ++flows;
        FlowKey key = key4(c.flowProtocol, "10.0.0.5", c.aggregated ? 0 : port, "10.0.0.1", 123);
        key.aggregated = c.aggregated ? 1 : 0;
        ASSERT_TRUE(flows_.find(key, flow));
        EXPECT_EQ(flow.txBytes, 10u);
    }
    EXPECT_EQ(flows_.size(), flows);
    // 3 flows times 2 events gives 6.
    EXPECT_EQ(used, 2 * flows) << "the connect and the send of each flow, none of the raw socket";
}

// An IPv6 socket that connects to an IPv4-mapped peer becomes an IPv4 socket in the library, which
// then knows no protocol for it; the observer takes the protocol from where the IPv6 form keeps it.
TEST_F(NetworkObserverTest, AnIpv4SocketWithoutProtocolTakesTheOneOfItsIpv6Form) {
    socket(kTs, 5, PPM_AF_INET6);
    // Every byte of the two addresses differs, so that the logged tuple shows each in its place.
    connect(kTs + 1, 5, tuple6("::ffff:10.1.2.3", 40000, "::ffff:10.4.5.6", 80));
    // The dispatch runs with a flow cache of its own and returns a summary string, so a failed
    // capture still shows the log. The log must hold a trace ('T') line naming the converted IPv4
    // tuple.
    const auto run = TestSupport::logLinesAndResultOf([&] {
        falco::FlowCacheImpl flows;
        auto observer = falco::SinspEventNetworkObserver::create(nullptr, flows, true);
        capture_.dispatchTo(*observer);
        NetflowData flow;
        return std::string(flows.find(key4(6, "10.1.2.3", 40000, "10.4.5.6", 80), flow)
                               ? "recorded as TCP"
                               : "not recorded") +
               ", " + std::to_string(flows.size()) + " flows";
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "recorded as TCP, 1 flows") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'T', "19 3c12e:271 10.1.2.3:40000->10.4.5.6:80"))
        << run->log;
}

// The protocol is taken from the IPv6 form only where that form is clearly the socket's earlier
// self: a TCP or UDP protocol byte with an all-zero IPv6 destination. Bytes left in the socket
// information by something else (here a destination at its first or its last byte, or another
// protocol) invent no flow; a socket whose own protocol is known keeps it.
TEST_F(NetworkObserverTest, StaleBytesBesideAnIpv4SocketWithoutProtocolInventNoFlow) {
    const struct {
        const char* name;
        uint8_t ipv4Protocol;      // what the library knows of the IPv4 socket
        uint8_t ipv6Protocol;      // the byte where the IPv6 form keeps its protocol
        int staleDestinationByte;  // -1: an all-zero IPv6 destination
        uint8_t flowProtocol;      // 0: no flow
    } cases[] = {
        {"TCP in the IPv6 form", SCAP_L4_UNKNOWN, SCAP_L4_TCP, -1, 6},
        {"UDP in the IPv6 form", SCAP_L4_UNKNOWN, SCAP_L4_UDP, -1, 17},
        {"a stale first destination byte", SCAP_L4_UNKNOWN, SCAP_L4_TCP, 0, 0},
        {"a stale last destination byte", SCAP_L4_UNKNOWN, SCAP_L4_UDP, 15, 0},
        {"ICMP in the IPv6 form", SCAP_L4_UNKNOWN, SCAP_L4_ICMP, -1, 0},
        {"a raw socket", SCAP_L4_RAW, SCAP_L4_TCP, -1, 0},
        {"a UDP socket of its own", SCAP_L4_UDP, SCAP_L4_TCP, -1, 17},
    };
    int64_t fd = 10;
    for (size_t i = 0; i < std::size(cases); ++i) {
        socket(kTs + 2 * i, fd + static_cast<int64_t>(i));
        connect(kTs + 2 * i + 1, fd + static_cast<int64_t>(i),
                tuple4("10.0.0.5", static_cast<uint16_t>(40000 + i), "10.0.0.1", 80));
    }
    // Events are handed over one at a time after the library has processed them, so each connect's
    // fd information can be edited before the observer reads it. The high-tier kind table is built
    // first.
    auto observer = falco::SinspEventNetworkObserver::create(nullptr, flows_, true);
    observer->getEventKinds(falco::kTierHigh, true);
    capture_.forEach([&](sinsp_evt* event) {
        sinsp_fdinfo* info = event->get_fd_info();
        if (event->get_type() != PPME_SOCKET_CONNECT_X || info == nullptr) {
            return;
        }
        // The descriptor minus 10 gives the case index.
        const auto& c = cases[static_cast<size_t>(event->get_fd_num() - fd)];
        auto& ipv4 = info->m_sockinfo.m_ipv4info.m_fields;
        auto& asIpv6 = info->m_sockinfo.m_ipv6info.m_fields;
        ipv4.m_l4proto = static_cast<scap_l4_proto>(c.ipv4Protocol);
        asIpv6.m_l4proto = static_cast<scap_l4_proto>(c.ipv6Protocol);
        // The IPv6 destination is zeroed, and a stale case then sets one byte (first or last) to
        // 0x20.
        std::memset(asIpv6.m_dip.m_b, 0, sizeof(asIpv6.m_dip.m_b));
        if (c.staleDestinationByte >= 0) {
            reinterpret_cast<uint8_t*>(asIpv6.m_dip.m_b)[c.staleDestinationByte] = 0x20;
        }
        observer->handleEvent(event);
    });

    size_t flows = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const uint16_t port = static_cast<uint16_t>(40000 + i);
        NetflowData flow;
        // Both the TCP and UDP keys are checked, and only the expected protocol may exist. The
        // case with its own UDP protocol gives a UDP flow even though the IPv6 byte says TCP.
        for (const uint8_t protocol : {6, 17}) {
            EXPECT_EQ(flows_.find(key4(protocol, "10.0.0.5", port, "10.0.0.1", 80), flow),
                      protocol == cases[i].flowProtocol)
                << "protocol " << int{protocol};
        }
        flows += cases[i].flowProtocol != 0 ? 1 : 0;
    }
    EXPECT_EQ(flows_.size(), flows);
}

// DNS queries fold into one flow per process and server unless the configuration turns it off.
TEST(NetworkObserverSetting, DnsAggregationIsOnUnlessTheConfigurationSaysOtherwise) {
    const struct {
        const char* name;
        ConfigProps::Map entries;
        bool expected;
    } cases[] = {
        {"not set", {}, true},
        {"false", {{"netflow.aggregate.dns", ConfigValue::ofBool(false)}}, false},
        {"true", {{"netflow.aggregate.dns", ConfigValue::ofBool(true)}}, true},
    };
    for (const auto& c : cases) {
        // The configuration is a shared singleton, so each case resets it and the test resets it
        // again at the end.
        ConfigProps::instance().resetForTesting(c.entries);
        EXPECT_EQ(falco::SinspEventNetworkObserver::aggregateDnsSetting(), c.expected) << c.name;
    }
    ConfigProps::instance().resetForTesting();
}

}  // namespace
