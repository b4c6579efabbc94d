#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "response/maintenance/package_operations.h"

namespace Agent {

// Runs the programs that `settings` names through the command runner. Keeps no state between
// calls: every install or uninstall detects the package manager again.
class PackageOperationsImpl final : public PackageOperations {
public:
    explicit PackageOperationsImpl(PackageToolSettings settings);

    Result detectPackageManager(PackageManager& out) const override;
    Result installPackage(std::string_view packageFile, const PackageManager& manager,
                          std::string& output) const override;
    Result uninstallPackage(const PackageManager& manager, std::string& output) const override;
    Result installPackageFile(std::string_view packageFile, std::string& output) const override;
    Result uninstallAgent(std::string_view reason, std::string& output) const override;

private:
    std::string programOf(PackageManagerKind kind) const;
    [[nodiscard]] Result runCommand(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    std::string& output) const;

    const PackageToolSettings settings_;
};

}  // namespace Agent
