// The registration request: the whole document from given facts, and where each fact comes from
// on this host.

#include "comms/registration/registration_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/host/platform_facts.h"
#include "core/paths/agent_paths.h"
#include "core/version/version_utils.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace Agent::Comms {
namespace {

// Facts covering every case the formatter handles: entries of both groups given out of name order,
// a hostname with a control byte, a quote and a backslash, an empty value, non-ASCII bytes, and a
// second interface with neither ethernet address nor addresses.
RegistrationFacts sampleFacts() {
    RegistrationFacts facts;
    facts.agentVersion = "1.2.27";
    facts.configVersion = "9f89c740";
    facts.endpointArchitecture = 2;
    facts.packageType = 1;
    // Nineteen digits, past the 2^53 a double holds exactly, so the expected text proves the
    // timestamp is written as a whole integer.
    facts.timestampNs = 1700000000123456789;
    facts.systemInfo = {
        {"hwuuid", {"0123456789abcdef0123456789abcdef", "fingerprint"}},
        {"bios_serial", {"4c4c4544-0042-3510-8052-b4c04f384d32", "fingerprint"}},
        {"cloud_provider_name", {"aws", "fingerprint"}},
        {"cloud_instance_id", {"i-0abc", "fingerprint"}},
        {"hostname", {"host\x01\"name\\", "System"}},
        {"kernel_release", {"6.1.0-18-amd64", "System"}},
        {"kernel_version", {"#1 SMP Debian 6.1.76-1", "System"}},
        {"architecture", {"x86_64", "System"}},
        {"os_distributor", {"Debian GNU/Linux", "System"}},
        {"os_version", {"", "System"}},  // empty values are left out
        {"os_release", {"Debian GNU/Linux 12 (bookworm) \xc3\xa9", "System"}},
    };
    // eth1's missing ethernet address drops that member from its entry, while its empty address
    // list is still written as [].
    facts.interfaces = {
        {"eth0", std::string("52:54:00:12:34:56"), {"192.0.2.10", "2001:db8::10", "fe80::1"}},
        {"eth1", std::nullopt, {}},
    };
    return facts;
}

TEST(RegistrationRequest, DocumentHasEveryMemberInItsOrderTypeAndForm) {
    const std::string expectedInformation =
        R"("agent_information":{"endpoint_type":0,"endpoint_platform":3,"agent_version":"1.2.27",)"
        R"("config_version":"9f89c740","endpoint_architecture":2,"package_type":1,)"
        R"("timestamp":1700000000123456789,)"
        R"("fingerprint":[{"name":"bios_serial","value":"4c4c4544-0042-3510-8052-b4c04f384d32"},)"
        R"({"name":"cloud_instance_id","value":"i-0abc"},)"
        R"({"name":"cloud_provider_name","value":"aws"},)"
        R"({"name":"hwuuid","value":"0123456789abcdef0123456789abcdef"}],)"
        R"("system_info":[{"name":"architecture","value":"x86_64"},)"
        R"({"name":"hostname","value":"host\u0001\"name\\"},)"
        R"({"name":"kernel_release","value":"6.1.0-18-amd64"},)"
        R"({"name":"kernel_version","value":"#1 SMP Debian 6.1.76-1"},)"
        R"({"name":"os_distributor","value":"Debian GNU/Linux"},)"
        "{\"name\":\"os_release\",\"value\":\"Debian GNU/Linux 12 (bookworm) \xc3\xa9\"}],"
        R"("network_interfaces":[{"name":"eth0","friendly_name":"eth0",)"
        R"("ethernet_address":"52:54:00:12:34:56",)"
        R"("addresses":["192.0.2.10","2001:db8::10","fe80::1"]},)"
        R"({"name":"eth1","friendly_name":"eth1","addresses":[]}]})";

    // The flag picks the credential member: true writes registration_key, false writes
    // device_secret; either comes first and is escaped like any string, so the newline in S\n2
    // reaches the document as \n.
    EXPECT_EQ(formatRegistrationRequest(true, "K-1", sampleFacts()),
              R"({"registration_key":"K-1",)" + expectedInformation + "}");
    EXPECT_EQ(formatRegistrationRequest(false, "S\n2", sampleFacts()),
              R"({"device_secret":"S\n2",)" + expectedInformation + "}");

    // Without any host facts the document only gets shorter.
    RegistrationFacts none;
    // Defaults are written, not omitted: an empty config_version, zeros for the numbers and empty
    // arrays.
    none.agentVersion = "1.2.27";
    EXPECT_EQ(formatRegistrationRequest(false, "S", none),
              R"({"device_secret":"S","agent_information":{"endpoint_type":0,)"
              R"("endpoint_platform":3,"agent_version":"1.2.27","config_version":"",)"
              R"("endpoint_architecture":0,"package_type":0,"timestamp":0,"fingerprint":[],)"
              R"("system_info":[],"network_interfaces":[]}})");
}

// This host is x86-64 with dpkg; the other machines and a refused look are held by their inputs.
TEST(RegistrationRequest, ArchitectureAndPackageTypeFollowTheMachineAndTheLook) {
    // Only x86_64 and aarch64 have codes, 2 and 3; other machines and a machine that could not be
    // read give 0.
    const struct {
        std::optional<std::string> machine;
        int code;
    } machines[] = {{"x86_64", 2}, {"aarch64", 3}, {"armv7l", 0}, {"i686", 0}, {std::nullopt, 0}};
    for (const auto& machine : machines) {
        EXPECT_EQ(architectureOf(machine.machine), machine.code)
            << machine.machine.value_or("none");
    }

    // error is the errno of looking at the dpkg status file, 0 meaning it was found: found gives
    // 1, ENOENT, EACCES and ENOTDIR give 2, and EPERM gives 0 and alone here logs a warning naming
    // the path.
    const struct {
        int error;
        int type;
        bool warned;
    } looks[] = {{0, 1, false}, {ENOENT, 2, false}, {EACCES, 2, false}, {ENOTDIR, 2, false},
                 {EPERM, 0, true}};
    for (const auto& look : looks) {
        // The capture helper hands back the callable's result as text, so the package type is
        // turned into a string and compared as one.
        const auto run = TestSupport::logLinesAndResultOf(
            [&look] { return std::to_string(packageTypeFor(look.error, "/var/lib/dpkg/status")); });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result, std::to_string(look.type)) << look.error;
        EXPECT_EQ(TestSupport::hasLogLine(
                      run->log, 'W', ":152 Error reading from filesystem /var/lib/dpkg/status : "),
                  look.warned)
            << look.error << "\n" << run->log;
    }
}

TEST(RegistrationRequest, FactsComeFromTheAgentTheClockAndThisHost) {
    // setInstallRoot points AgentPaths at the temporary directory, so the configFile() written
    // below lies inside it; savedRoot is made before that change.
    TestSupport::TempDir dir;
    const TestSupport::ScopedInstallRoot savedRoot;
    (void)AgentPaths::setInstallRoot(dir.path().string());
    const AgentPaths& paths = AgentPaths::instance();
    const TestSupport::ManualClock clock(1765000000987654321);

    // No agent.conf: an empty config version, not a missing one.
    RegistrationFacts facts = gatherRegistrationFacts(paths, clock);
    EXPECT_EQ(facts.configVersion, "");
    std::filesystem::create_directories(dir.path() / "etc");
    TestSupport::writeWholeFile(paths.configFile(), "{\"a\":1}");
    facts = gatherRegistrationFacts(paths, clock);
    EXPECT_EQ(facts.configVersion, "9f89c740");  // SHA-1 9f89c740ceb46d74...

    EXPECT_EQ(facts.agentVersion, getAgentVersion());
    EXPECT_EQ(facts.timestampNs, 1765000000987654321);
    const auto uname = readUname();
    ASSERT_TRUE(uname);
    // The expected code is recomputed from this host's uname with the same mapping architectureOf
    // shows above.
    EXPECT_EQ(facts.endpointArchitecture, uname->machine == "x86_64"    ? 2
                                          : uname->machine == "aarch64" ? 3
                                                                        : 0);
    // Expecting 2 whenever the file is absent assumes the look on this host ends in one of the
    // errors that give 2.
    EXPECT_EQ(facts.packageType, std::filesystem::exists("/var/lib/dpkg/status") ? 1 : 2);

    const auto value = [&facts](const std::string& name) {
        const auto found = facts.systemInfo.find(name);
        return found == facts.systemInfo.end() ? std::string("<absent>") : found->second.value;
    };
    EXPECT_EQ(value("hostname"), uname->nodename);
    EXPECT_EQ(value("kernel_release"), uname->release);
    EXPECT_EQ(value("kernel_version"), uname->version);
    EXPECT_EQ(value("architecture"), uname->machine);
    EXPECT_EQ(facts.systemInfo.at("hostname").group, "System");
    const auto osRelease = readOsRelease("/etc/os-release");
    // Checked only where /etc/os-release is read. If versionId is empty, os_version must still be
    // held with an empty value, since <absent> would not match: empty values are dropped when
    // formatting, not when gathering.
    if (osRelease) {
        EXPECT_EQ(value("os_distributor"), osRelease->name);
        EXPECT_EQ(value("os_version"), osRelease->versionId);
        EXPECT_EQ(value("os_release"), osRelease->prettyName);
    }
    EXPECT_EQ(value("hwuuid"), readMachineId("/etc/machine-id"));
    // at() on hwuuid and bios_serial also requires both entries to exist on every host, whatever
    // their values.
    EXPECT_EQ(facts.systemInfo.at("hwuuid").group, "fingerprint");
    EXPECT_EQ(facts.systemInfo.at("bios_serial").group, "fingerprint");
}

}  // namespace
}  // namespace Agent::Comms
