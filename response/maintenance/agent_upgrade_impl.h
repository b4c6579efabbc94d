/*
 * Declares the concrete upgrade operations, which take their HTTPS client factory and their
 * package operations at construction and keep both unchanged for the object's life.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comms/http_client.h"
#include "response/maintenance/agent_upgrade.h"
#include "response/maintenance/package_operations.h"

namespace Agent {

// Makes one HTTPS client per download.
using Comms::HttpClientFactory;

class AgentUpgradeImpl final : public AgentUpgrade {
public:
    AgentUpgradeImpl(HttpClientFactory makeClient, const PackageOperations& packages);

    Result downloadAndVerify(std::string_view link, std::string_view destination,
                             uint64_t expectedSize, std::string_view expectedHash) const override;
    Result upgradeAgent(std::string_view requestedVersion, std::string_view link,
                        uint32_t expectedSize, std::string_view expectedHash,
                        std::string& output) const override;

private:
    const HttpClientFactory makeClient_;
    // A reference, not a copy: the referred operations must outlive this object;
    // PackageOperations::instance() lasts until the program ends.
    const PackageOperations& packages_;
};

}  // namespace Agent
