/*
 * Collects the facts a registration reports about the agent and its host, turns them into a
 * compact JSON request, and sends it to the registration server. gatherRegistrationFacts calls
 * each gatherer (uname, os-release, machine id, cloud lookup, interfaces, config hash, dpkg probe)
 * and fills a RegistrationFacts. formatRegistrationRequest only serialises that struct, so it can
 * be driven with fixed facts. postRegistration takes the finished request text and one client from
 * the factory, then calls connect, post and readResponse in that order. On every failure it writes
 * registrationstatus before returning nothing.
 */
#include "comms/registration/registration_request.h"

#include <sys/stat.h>

#include <cerrno>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "comms/host/host_interfaces.h"
#include "comms/registration/registration_response.h"
#include "core/hashing/file_chunk_processors.h"
#include "core/host/platform_facts.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "core/version/version_utils.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Registration, 0x17d46};

// A failed registration's answer body goes into registrationstatus on one line, cut here.
constexpr size_t kMaxStatusBodyBytes = 1024;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length keeps text with an embedded NUL whole instead of stopping at it; the writer
// escapes quotes and control characters itself.
void writeString(JsonWriter& writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes one {"name": ..., "value": ...} object, the element form shared by the fingerprint and
// system_info arrays.
void writeNameValue(JsonWriter& writer, const std::string& name, const std::string& value) {
    writer.StartObject();
    writer.Key("name");
    writeString(writer, name);
    writer.Key("value");
    writeString(writer, value);
    writer.EndObject();
}

}  // namespace

SystemInfo gatherSystemInfo() {
    SystemInfo info;
    const std::optional<UnameInfo> uname = readUname();
    const std::optional<OsReleaseInfo> osRelease = readOsRelease("/etc/os-release");
    // hwuuid and bios_serial are stored even when the reader yields an empty string.
    // formatRegistrationRequest later drops entries with empty values, so such an entry is left
    // out of the request.
    info["hwuuid"] = {readMachineId("/etc/machine-id"), "fingerprint"};
    info["bios_serial"] = {readProductUuid("/sys/devices/virtual/dmi/id/product_uuid"),
                           "fingerprint"};
    std::string provider;
    // cloudProvider returns the instance id and writes the provider name into `provider`. Both
    // entries are added only for a non-empty id, so a provider name never appears without an id.
    const std::string instanceId = cloudProvider(provider);
    if (!instanceId.empty()) {
        info["cloud_instance_id"] = {instanceId, "fingerprint"};
        info["cloud_provider_name"] = {provider, "fingerprint"};
    }
    // Without uname the four System entries are missing, but the request is still built from the
    // rest.
    if (uname) {
        info["hostname"] = {uname->nodename, "System"};
        info["kernel_release"] = {uname->release, "System"};
        info["kernel_version"] = {uname->version, "System"};
        info["architecture"] = {uname->machine, "System"};
    } else {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:393 unable to gather system info");
    }
    if (osRelease) {
        info["os_distributor"] = {osRelease->name, "System"};
        info["os_version"] = {osRelease->versionId, "System"};
        info["os_release"] = {osRelease->prettyName, "System"};
    } else {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:403 unable to gather system info");
    }
    return info;
}

std::vector<InterfaceEntry> gatherNetworkInterfaces() {
    std::vector<InterfaceEntry> entries;
    const std::optional<std::vector<HostInterface>> records = readHostInterfaces();
    // A failed interface read gives an empty list, and the request then carries an empty
    // network_interfaces array.
    if (!records) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:358 Failed to get interfaces");
        return entries;
    }
    for (const HostInterface& record : *records) {
        // Interfaces whose permanent hardware address is not reported as present are left out
        // entirely.
        if (record.permanentAddressStatus != LinuxNetworkControls::Present) {
            continue;
        }
        InterfaceEntry entry;
        entry.name = record.name;
        entry.ethernetAddress = record.ethernetAddress;
        // A missing ethernet address only warns; the interface is still sent, just without the
        // ethernet_address key.
        if (!entry.ethernetAddress) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:322 No ethernet address for {}", record.name);
        }
        // An interface with no addresses is kept too, with an empty addresses array.
        if (record.addresses.empty()) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:330 No addresses for {}", record.name);
        }
        for (const HostAddress& address : record.addresses) {
            std::optional<std::string> text =
                address.isIpv6 ? ipv6Text(address.v6) : ipv4Text(address.v4);
            // Only the address that cannot be turned into text is dropped; the interface's other
            // addresses are still listed.
            if (!text) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:349 invalid address for {}", record.name);
                continue;
            }
            entry.addresses.push_back(std::move(*text));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string configVersion(const AgentPaths& paths) {
    const std::string path = paths.configFile();
    // A missing or unreadable agent.conf gives an empty config_version rather than an error, and
    // the request is sent with "".
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    std::string digest;
    const int32_t error = FSUtils::hashFile(path, FileHashType::SHA1, digest);
    if (error != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:281 hash error {}", error);
        return {};
    }
    // Only the first 8 characters of the SHA-1 digest are reported.
    return digest.substr(0, 8);
}

int architectureOf(const std::optional<std::string>& machine) {
    if (!machine) {
        return 0;
    }
    // For example, "x86_64" gives 2 and "aarch64" gives 3, while "armv7l" or a failed uname gives
    // 0.
    return *machine == "x86_64" ? 2 : *machine == "aarch64" ? 3 : 0;
}

int endpointArchitecture() {
    const std::optional<UnameInfo> uname = readUname();
    return architectureOf(uname ? std::optional<std::string>(uname->machine) : std::nullopt);
}

// Maps the result of looking for dpkg's status file. Found (0) gives 1. EPERM gives 0 after a
// warning, because the look was not permitted. Any other error, such as ENOENT, gives 2.
int packageTypeFor(int error, const std::string& path) {
    if (error == 0) {
        return 1;
    }
    if (error == EPERM) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:152 Error reading from filesystem {} : {}", path,
                   errorText(error));
        return 0;
    }
    return 2;
}

int packageType() {
    static const std::string kDpkgStatus = "/var/lib/dpkg/status";
    struct stat status {};
    // errno is read right after the failing stat, before another call can change it.
    return packageTypeFor(::stat(kDpkgStatus.c_str(), &status) == 0 ? 0 : errno, kDpkgStatus);
}

RegistrationFacts gatherRegistrationFacts(const AgentPaths& paths, const Clock& clock) {
    RegistrationFacts facts;
    facts.agentVersion = getAgentVersion();
    facts.configVersion = configVersion(paths);
    facts.endpointArchitecture = endpointArchitecture();
    facts.packageType = packageType();
    // The timestamp is the clock's real time in nanoseconds at gathering, not at sending.
    facts.timestampNs = clock.realtimeNs();
    facts.systemInfo = gatherSystemInfo();
    facts.interfaces = gatherNetworkInterfaces();
    return facts;
}

std::string formatRegistrationRequest(bool keyRegistration, std::string_view secret,
                                      const RegistrationFacts& facts) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key(keyRegistration ? "registration_key" : "device_secret");
    writeString(writer, secret);
    writer.Key("agent_information");
    writer.StartObject();
    // endpoint_type 0 and endpoint_platform 3 are the same in every request this code builds.
    writer.Key("endpoint_type");
    writer.Int(0);
    writer.Key("endpoint_platform");
    writer.Int(3);
    writer.Key("agent_version");
    writeString(writer, facts.agentVersion);
    writer.Key("config_version");
    writeString(writer, facts.configVersion);
    writer.Key("endpoint_architecture");
    writer.Int(facts.endpointArchitecture);
    writer.Key("package_type");
    writer.Int(facts.packageType);
    writer.Key("timestamp");
    writer.Int64(facts.timestampNs);
    // Makes two passes over the same map. The first writes the "fingerprint" array from every
    // entry whose group is not "System"; the second writes "system_info" from the "System" ones.
    // Entries with an empty value go to neither array, and each array keeps the map's name order.
    for (const bool system : {false, true}) {
        writer.Key(system ? "system_info" : "fingerprint");
        writer.StartArray();
        for (const auto& [name, entry] : facts.systemInfo) {
            if (!entry.value.empty() && (entry.group == "System") == system) {
                writeNameValue(writer, name, entry.value);
            }
        }
        writer.EndArray();
    }
    writer.Key("network_interfaces");
    writer.StartArray();
    for (const InterfaceEntry& entry : facts.interfaces) {
        writer.StartObject();
        writer.Key("name");
        writeString(writer, entry.name);
        // friendly_name carries the same text as name.
        writer.Key("friendly_name");
        writeString(writer, entry.name);
        if (entry.ethernetAddress) {
            writer.Key("ethernet_address");
            writeString(writer, *entry.ethernetAddress);
        }
        writer.Key("addresses");
        writer.StartArray();
        for (const std::string& address : entry.addresses) {
            writeString(writer, address);
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndArray();
    // These two calls close agent_information and then the root object.
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string buildRegistrationRequest(const AgentPaths& paths, const Clock& clock,
                                     bool keyRegistration, std::string_view secret) {
    // The facts are gathered inside this call, so each built request carries a fresh timestamp and
    // host state.
    return formatRegistrationRequest(keyRegistration, secret,
                                     gatherRegistrationFacts(paths, clock));
}

std::optional<std::string> postRegistration(const HttpClientFactory& clients,
                                            const StatusFiles& statusFiles, const Clock& clock,
                                            std::string_view request, std::string_view server,
                                            bool queryLatest) {
    // Every early exit goes through fail. It logs the escaped message under the given line tag,
    // writes a failed registrationstatus without an httpcode line, and yields std::nullopt, which
    // becomes the empty optional.
    const auto fail = [&statusFiles, &clock](int line, const std::string& logged,
                                             const std::string& status) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:{} {}", line, escapeForLog(logged));
        (void)writeRegistrationStatus(statusFiles, clock, false, status);
        return std::nullopt;
    };
    // An empty request or server fails before any client is made, so no connection is tried.
    if (request.empty()) {
        return fail(542, "Empty request", "Empty request");
    }
    if (server.empty()) {
        return fail(550, "Invalid server", "Invalid server");
    }
    const std::string url =
        "https://" + std::string(server) +
        (queryLatest ? "/agent-register/v1/latest" : "/agent-register/v1/register");
    // Renders a Result as "code message", e.g. "-4 ..." for a name resolution failure.
    const auto cause = [](const Result& result) {
        return std::to_string(result.code) + " " + result.message;
    };
    const std::shared_ptr<HttpClient> client = clients();
    if (!client) {
        return fail(576, "no client", "HTTP connection failure: no client");
    }
    // Because recordResolved is true, the resolved addresses are stored for later connects to fall
    // back on when resolution fails.
    const Result connected = client->connect(url, true);
    if (!connected.ok()) {
        return fail(576, cause(connected), "HTTP connection failure: " + cause(connected));
    }
    const Result posted = client->post(request, "application/json");
    if (!posted.ok()) {
        return fail(586, cause(posted), "Registration request failed: " + cause(posted));
    }
    std::string body;
    int status = 0;
    // readResponse succeeds for any HTTP status; the status is judged below, after the size check.
    const Result read = client->readResponse(body, status);
    if (!read.ok()) {
        return fail(598, cause(read), "Read registration response failed: " + cause(read));
    }
    if (body.size() > kMaxAnswerBytes) {
        // A client without the bound read it whole; it is refused all the same.
        const Result over{-9, "answer of " + std::to_string(body.size()) + " bytes, more than " +
                                  std::to_string(kMaxAnswerBytes)};
        return fail(598, cause(over), "Read registration response failed: " + cause(over));
    }
    // A non-200 answer is not a transport failure, so its status file carries the HTTP code and
    // the answer body instead of a cause.
    if (status != 200) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:607 {} {}", escapeForLog(url), status);
        std::string cleaned;
        // The body is squeezed into one line: NUL, LF and CR are dropped, and copying stops once
        // 1024 kept bytes are reached. Dropped bytes do not count toward that limit; "a\r\nb"
        // becomes "ab".
        for (const char c : body) {
            if (cleaned.size() == kMaxStatusBodyBytes) {
                break;
            }
            if (c != '\0' && c != '\n' && c != '\r') {
                cleaned.push_back(c);
            }
        }
        (void)writeRegistrationStatus(statusFiles, clock, false, status,
                                      "Unsuccessful registration, response body: " + cleaned);
        return std::nullopt;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:622 Connection successful");
    // The body is returned unparsed; only its size and the status were checked.
    return body;
}

}  // namespace Agent::Comms
