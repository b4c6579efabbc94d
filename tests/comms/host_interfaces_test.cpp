// Network interface facts on links the test makes in a network namespace of its own: names,
// hardware addresses, addresses of both families, the permanent-address query, and what the
// registration request takes of them.

#include "comms/host/host_interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comms/registration/registration_request.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/private_network.h"

namespace Agent::Comms {
namespace {

// v0 (02:11:22:33:44:55, up, two IPv4 addresses and one IPv6 address) and its peer v1
// (02:aa:bb:cc:dd:ee, down, no address), a veth pair, and t0, a tun link. Empty, or why the
// links cannot be made.
std::string makeLinks() {
    const char* commands[] = {
        "/sbin/ip link add v0 address 02:11:22:33:44:55 type veth peer name v1 address "
        "02:aa:bb:cc:dd:ee",
        "/sbin/ip addr add 192.0.2.10/24 dev v0",
        "/sbin/ip addr add 192.0.2.11/24 dev v0",
        "/sbin/ip -6 addr add 2001:db8::10/64 dev v0 nodad",
        "/sbin/ip link set v0 up",
        // A tun link has no hardware address at all: the kernel gives its permanent one size 0,
        // and the interface list gives it no link-layer entry.
        "/sbin/ip tuntap add mode tun name t0",
    };
    for (const char* command : commands) {
        if (std::system((std::string(command) + " 2>/dev/null").c_str()) != 0) {
            return std::string("cannot run: ") + command;
        }
    }
    return {};
}

std::vector<std::string> texts(const HostInterface& record) {
    std::vector<std::string> out;
    for (const HostAddress& address : record.addresses) {
        out.push_back(address.isIpv6 ? ipv6Text(address.v6).value_or("?")
                                     : ipv4Text(address.v4).value_or("?"));
    }
    return out;
}

const HostInterface* find(const std::vector<HostInterface>& records, const std::string& name) {
    for (const HostInterface& record : records) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

// The real interface list; the permanent address as the test says.
class PermanentAddressOf final : public LinuxNetworkControls {
public:
    explicit PermanentAddressOf(std::string name) : name_(std::move(name)) {}
    ifaddrs* interfaceAddresses() override { return real_->interfaceAddresses(); }
    int32_t permanentMacAddress(int64_t, std::string_view name) override {
        return name == name_ ? Present : Absent;
    }

private:
    std::string name_;
    std::shared_ptr<LinuxNetworkControls> real_ = LinuxNetworkControls::create();
};

TEST(HostInterfaces, LinksOfANamespaceGiveTheirNamesHardwareAndBothAddressFamilies) {
    std::string why;
    std::optional<std::vector<HostInterface>> loopbackOnly;
    std::optional<std::vector<HostInterface>> records;
    std::vector<InterfaceEntry> reported;
    int32_t tunPermanent = -1;
    const bool ran = TestSupport::runInNewNetwork([&] {
        loopbackOnly = readHostInterfaces();
        why = makeLinks();
        if (why.empty()) {
            records = readHostInterfaces();
            reported = gatherNetworkInterfaces();
            tunPermanent = LinuxNetworkControls::create()->permanentMacAddress(0, "t0");
        }
    });
    if (!ran || !why.empty()) {
        GTEST_SKIP() << (ran ? why : "no network namespace can be made here");
    }

    // The loopback interface is never a record.
    ASSERT_TRUE(loopbackOnly);
    EXPECT_TRUE(loopbackOnly->empty());

    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    const HostInterface* v0 = find(*records, "v0");
    const HostInterface* v1 = find(*records, "v1");
    const HostInterface* t0 = find(*records, "t0");
    ASSERT_TRUE(v0 && v1 && t0);
    EXPECT_EQ(v0->ethernetAddress.value_or("<absent>"), "02:11:22:33:44:55");
    EXPECT_EQ(v1->ethernetAddress.value_or("<absent>"), "02:aa:bb:cc:dd:ee");
    const std::vector<std::string> v0Addresses = texts(*v0);
    const std::vector<std::string> ipv4(
        v0Addresses.begin(), v0Addresses.begin() + std::min<size_t>(2, v0Addresses.size()));
    EXPECT_EQ(ipv4, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_NE(std::find(v0Addresses.begin(), v0Addresses.end(), "2001:db8::10"), v0Addresses.end())
        << ::testing::PrintToString(v0Addresses);
    EXPECT_TRUE(texts(*v1).empty());
    // A veth link's address is assigned, not burnt in: the kernel reports a permanent address
    // of zero bytes, so neither link goes into the registration request.
    EXPECT_EQ(v0->permanentAddressStatus, LinuxNetworkControls::Absent);
    EXPECT_EQ(v1->permanentAddressStatus, LinuxNetworkControls::Absent);
    EXPECT_FALSE(t0->ethernetAddress);
    EXPECT_EQ(tunPermanent, LinuxNetworkControls::Absent) << "a permanent address of size 0";
    EXPECT_TRUE(reported.empty());
}

TEST(HostInterfaces, RegistrationListsLinksWithAPermanentAddressWithTheirAddressTexts) {
    std::string why;
    std::vector<InterfaceEntry> reported;
    setNetworkControls(std::make_shared<PermanentAddressOf>("v0"));
    const bool ran = TestSupport::runInNewNetwork([&] {
        why = makeLinks();
        if (why.empty()) {
            reported = gatherNetworkInterfaces();
        }
    });
    setNetworkControls(LinuxNetworkControls::create());
    if (!ran || !why.empty()) {
        GTEST_SKIP() << (ran ? why : "no network namespace can be made here");
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "v0");
    EXPECT_EQ(reported[0].ethernetAddress.value_or("<absent>"), "02:11:22:33:44:55");
    EXPECT_EQ(reported[0].addresses.size() >= 3 ? reported[0].addresses[0] : "", "192.0.2.10");
    EXPECT_NE(std::find(reported[0].addresses.begin(), reported[0].addresses.end(), "2001:db8::10"),
              reported[0].addresses.end());
}

// The kernel's answer decides: an address with a non-zero byte among its own is there, one of no
// bytes or of zeros only is not, and a failed query, a name the kernel cannot take or a size over
// the room the query gave is a failure.
TEST(HostInterfaces, ThePermanentAddressAnswerMakesALinkPresentAbsentOrFailed) {
    struct Case {
        const char* name;
        std::string link;
        bool answered;
        uint32_t size;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // index and value; the rest are zero
        int32_t status;
    };
    constexpr int32_t present = LinuxNetworkControls::Present;
    constexpr int32_t absent = LinuxNetworkControls::Absent;
    constexpr int32_t failed = LinuxNetworkControls::Failed;
    const Case cases[] = {
        {"a burnt-in address", "eth0", true, 6, {{1, 0x1b}, {5, 0x07}}, present},
        {"only its last byte set", "eth0", true, 6, {{5, 0x01}}, present},
        {"an address of one byte (ARCnet)", "arc0", true, 1, {{0, 0x2a}}, present},
        {"the whole room, its last byte set", "ib0", true, 32, {{31, 0x01}}, present},
        {"zeros, with bytes past its size", "eth0", true, 6, {{6, 0xff}, {31, 0xff}}, absent},
        {"no address at all", "veth0", true, 0, {{0, 0xff}}, absent},
        {"a size one over the room", "eth0", true, 33, {{0, 0xff}}, failed},
        {"a size far over the room", "eth0", true, 0xffffffff, {{0, 0xff}}, failed},
        {"the query failed", "eth0", false, 6, {{0, 0xff}}, failed},
        {"a name of 15 characters", "abcdefghijklmno", true, 6, {{0, 0xff}}, present},
        {"a name of 16 characters", "abcdefghijklmnop", true, 6, {{0, 0xff}}, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        uint32_t roomGiven = 0;
        const auto controls = LinuxNetworkControls::create(
            [&](std::string_view name, PermanentAddressAnswer& answer) {
                asked.emplace_back(name);
                roomGiven = answer.size;
                answer.size = c.size;
                for (const auto& [index, value] : c.bytes) {
                    answer.bytes[index] = value;
                }
                return c.answered;
            });
        EXPECT_EQ(controls->permanentMacAddress(3, c.link), c.status);
        if (c.link.size() < 16) {
            EXPECT_EQ(asked, std::vector<std::string>{c.link});
            EXPECT_EQ(roomGiven, 32u) << "the room the kernel may fill";
        } else {
            EXPECT_TRUE(asked.empty()) << "a name the kernel cannot take is not asked about";
        }
    }
}

// The real query that the kernel cannot answer is a failure, not a link without a permanent
// address: a link that does not exist, or no socket to ask through (no descriptor left).
TEST(HostInterfaces, ARealQueryTheKernelCannotAnswerIsFailed) {
    EXPECT_EQ(LinuxNetworkControls::create()->permanentMacAddress(0, "nosuchlink0"),
              LinuxNetworkControls::Failed);
    const std::string outcome = TestSupport::runInChildProcess([] {
        const rlimit none{3, 3};  // only the three standard descriptors, all open
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
            return std::string("setrlimit failed");
        }
        const int32_t status = LinuxNetworkControls::create()->permanentMacAddress(0, "lo");
        return status == LinuxNetworkControls::Failed ? std::string()
                                                       : "status " + std::to_string(status);
    });
    EXPECT_EQ(outcome, "");
}

// The real query names the link whole, up to the kernel's 15 characters, and works whichever
// descriptor number its socket gets: a process started with descriptor 0 closed gets 0.
TEST(HostInterfaces, TheRealQueryTakesTheLongestNameAndAnyDescriptorNumber) {
    const std::string longest = "abcdefghijklmno";  // 15 characters
    std::string why;
    int32_t status = -1;
    const bool ran = TestSupport::runInNewNetwork([&] {
        const std::string command =
            "/sbin/ip link add " + longest + " type veth peer name p0 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            why = "cannot run: " + command;
            return;
        }
        status = LinuxNetworkControls::create()->permanentMacAddress(0, longest);
    });
    if (!ran || !why.empty()) {
        GTEST_SKIP() << (ran ? why : "no network namespace can be made here");
    }
    // A veth link answers with an address of no bytes; a name cut short would be no link.
    EXPECT_EQ(status, LinuxNetworkControls::Absent);

    const std::string outcome = TestSupport::runInChildProcess([] {
        ::close(0);
        // The loopback link answers with six zero bytes.
        const int32_t loopback = LinuxNetworkControls::create()->permanentMacAddress(0, "lo");
        if (loopback != LinuxNetworkControls::Absent) {
            return "status " + std::to_string(loopback);
        }
        return ::fcntl(0, F_GETFD) < 0 ? std::string() : std::string("descriptor 0 left open");
    });
    EXPECT_EQ(outcome, "");
}

TEST(HostInterfaces, EntriesMergeByNameAndNumberTheirMessagesByListPosition) {
    // A hand-made interface list: the loopback first, a nameless entry, a name without its NUL
    // within 16 bytes, two entries of one interface, and a name of the longest kind, 15
    // characters.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[0] = 0xfe;
    v6.sin6_addr.s6_addr[1] = 0x80;
    v6.sin6_addr.s6_addr[15] = 1;
    v6.sin6_scope_id = 7;
    char longName[17] = "abcdefghijklmnop";  // 16 characters
    char longestName[16] = "abcdefghijklmno";  // 15 characters and the NUL
    ifaddrs entries[8]{};
    entries[0].ifa_name = const_cast<char*>("lo");
    entries[0].ifa_flags = IFF_LOOPBACK;
    entries[0].ifa_addr = reinterpret_cast<sockaddr*>(&v4);
    entries[1].ifa_name = nullptr;
    entries[2].ifa_name = longName;
    entries[3].ifa_name = const_cast<char*>("eth9");
    entries[3].ifa_addr = reinterpret_cast<sockaddr*>(&v6);
    entries[4].ifa_name = const_cast<char*>("eth9");
    entries[4].ifa_addr = reinterpret_cast<sockaddr*>(&v4);
    entries[5].ifa_name = longestName;
    // The shortest names: none at all, and one character.
    entries[6].ifa_name = const_cast<char*>("");
    entries[7].ifa_name = const_cast<char*>("e");
    for (int i = 0; i < 7; ++i) {
        entries[i].ifa_next = &entries[i + 1];
    }
    std::vector<HostInterface> records;
    hostInterfaces(entries, records, false);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "eth9");
    EXPECT_EQ(records[1].name, "abcdefghijklmno");
    EXPECT_EQ(records[2].name, "e");
    EXPECT_EQ(texts(records[0]), (std::vector<std::string>{"fe80::1", "192.0.2.1"}));
    EXPECT_FALSE(records[0].ethernetAddress);
    EXPECT_EQ(records[0].permanentAddressStatus, LinuxNetworkControls::Failed);

    const auto log = TestSupport::logLinesOf([&entries] {
        std::vector<HostInterface> again;
        hostInterfaces(entries, again, false);
    });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "08 17a7b:78 netif[1] has no name")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "08 17a7b:86 netif[2] has invalid name"))
        << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "08 17a7b:86 netif[6] has invalid name"))
        << *log;
}

// The permanent address costs a kernel query per link: it is asked only when the caller wants it,
// once for each link-layer entry, and never through controls that are not there.
TEST(HostInterfaces, ThePermanentAddressIsAskedOnlyWhenWanted) {
    class CountingControls final : public LinuxNetworkControls {
    public:
        ifaddrs* interfaceAddresses() override { return nullptr; }
        int32_t permanentMacAddress(int64_t entryIndex, std::string_view name) override {
            asked.push_back(std::to_string(entryIndex) + " " + std::string(name));
            return Present;
        }
        std::vector<std::string> asked;
    };
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_halen = 6;
    const uint8_t hardware[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(std::begin(hardware), std::end(hardware), link.sll_addr);
    ifaddrs entries[2]{};
    entries[0].ifa_name = const_cast<char*>("lo");
    entries[0].ifa_flags = IFF_LOOPBACK;
    entries[0].ifa_next = &entries[1];
    entries[1].ifa_name = const_cast<char*>("eth0");
    entries[1].ifa_addr = reinterpret_cast<sockaddr*>(&link);

    const auto counting = std::make_shared<CountingControls>();
    setNetworkControls(counting);
    std::vector<HostInterface> unasked;
    hostInterfaces(entries, unasked, false);
    const std::vector<std::string> askedUnwanted = counting->asked;
    std::vector<HostInterface> asked;
    hostInterfaces(entries, asked, true);
    setNetworkControls(LinuxNetworkControls::create());

    EXPECT_TRUE(askedUnwanted.empty()) << ::testing::PrintToString(askedUnwanted);
    EXPECT_EQ(counting->asked, std::vector<std::string>{"1 eth0"});
    ASSERT_EQ(unasked.size(), 1u);
    EXPECT_EQ(unasked[0].ethernetAddress.value_or("<absent>"), "02:11:22:33:44:55");
    EXPECT_EQ(unasked[0].permanentAddressStatus, LinuxNetworkControls::Failed);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].permanentAddressStatus, LinuxNetworkControls::Present);

    // Without controls the link is still a record, its permanent address unknown. In a child: the
    // fault this guards against is a crash.
    const std::string withoutControls = TestSupport::runInChildProcess([&entries] {
        setNetworkControls(nullptr);
        std::vector<HostInterface> records;
        hostInterfaces(entries, records, true);
        return records.size() == 1 && records[0].permanentAddressStatus ==
                                          LinuxNetworkControls::Failed
                   ? std::string()
                   : "records " + std::to_string(records.size());
    });
    EXPECT_EQ(withoutControls, "");
}

}  // namespace
}  // namespace Agent::Comms
