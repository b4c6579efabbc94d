// The upgrade wired to the host's services: one real HTTPS client per download and the host's
// package programs.

#include "response/maintenance/agent_upgrade.h"

#include "comms/http_client.h"
#include "response/maintenance/agent_upgrade_impl.h"
#include "response/maintenance/package_operations.h"

namespace Agent {

// Built on the first call and shared afterwards; the lambda is a factory, so each download gets a
// freshly created HTTPS client instead of one kept across calls.
const AgentUpgrade& AgentUpgrade::instance() {
    static const AgentUpgradeImpl upgrade([] { return Comms::HttpClient::create(); },
                                          PackageOperations::instance());
    return upgrade;
}

// Forwards unchanged to the shared instance, so its codes and messages are exactly those of the
// upgrade behind instance().
Result downloadAndVerify(std::string_view link, std::string_view destination, uint64_t expectedSize,
                         std::string_view expectedHash) {
    return AgentUpgrade::instance().downloadAndVerify(link, destination, expectedSize,
                                                      expectedHash);
}

// Same forwarding for the full upgrade; the package commands' output is appended to the caller's
// string.
Result upgradeAgent(std::string_view requestedVersion, std::string_view link, uint32_t expectedSize,
                    std::string_view expectedHash, std::string& output) {
    return AgentUpgrade::instance().upgradeAgent(requestedVersion, link, expectedSize, expectedHash,
                                                 output);
}

}  // namespace Agent
