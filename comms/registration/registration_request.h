#pragma once

// What the agent sends when it registers: the JSON request with the host facts, and the HTTPS
// exchange with the registration server. Threads: the registering thread; nothing is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comms/http_client.h"

class AgentPaths;

namespace Agent {
class Clock;
class StatusFiles;
}  // namespace Agent

namespace Agent::Comms {

struct SystemInfoEntry {
    std::string value;
    std::string group;  // "System" or "fingerprint"
};
// Entry name -> value and group; emitted in name order.
using SystemInfo = std::map<std::string, SystemInfoEntry>;

struct InterfaceEntry {
    std::string name;
    std::optional<std::string> ethernetAddress;
    std::vector<std::string> addresses;
};

SystemInfo gatherSystemInfo();
// Only interfaces with a permanent hardware address.
std::vector<InterfaceEntry> gatherNetworkInterfaces();

// First 8 hexadecimal digits of the SHA-1 of agent.conf; empty when it cannot be hashed.
std::string configVersion(const AgentPaths& paths);
int endpointArchitecture();  // 2 x86_64, 3 aarch64, 0 other
int packageType();           // 1 dpkg, 2 not, 0 not permitted to look
// The architecture's code for the machine that uname names (none: uname failed).
int architectureOf(const std::optional<std::string>& machine);
// The package type for the look for dpkg's status file at `path`: `error` is 0 when it was found,
// else the look's error number.
int packageTypeFor(int error, const std::string& path);

// Everything a registration request reports about the agent and its host.
struct RegistrationFacts {
    std::string agentVersion;
    std::string configVersion;
    int endpointArchitecture = 0;
    int packageType = 0;
    int64_t timestampNs = 0;  // real time of `clock` at gathering
    SystemInfo systemInfo;
    std::vector<InterfaceEntry> interfaces;
};

// Reads the facts afresh: agent.conf of `paths`, the time of `clock`, the host.
RegistrationFacts gatherRegistrationFacts(const AgentPaths& paths, const Clock& clock);

// The compact JSON request: the secret under "registration_key" (key registration) or
// "device_secret", then "agent_information" with the facts.
std::string formatRegistrationRequest(bool keyRegistration, std::string_view secret,
                                      const RegistrationFacts& facts);

// formatRegistrationRequest of the facts gathered now.
std::string buildRegistrationRequest(const AgentPaths& paths, const Clock& clock,
                                     bool keyRegistration, std::string_view secret);

// POSTs the request to https://<server>/agent-register/v1/register (or .../latest) over a client
// of `clients`. The body when the server answered 200 with at most kMaxAnswerBytes; otherwise
// nothing, after registrationstatus was written to `statusFiles`.
std::optional<std::string> postRegistration(const HttpClientFactory& clients,
                                            const StatusFiles& statusFiles, const Clock& clock,
                                            std::string_view request, std::string_view server,
                                            bool queryLatest);

}  // namespace Agent::Comms
