#pragma once

// Install, upgrade and removal of the agent's own package ("ombrel-agent") with the host's package
// manager: find which manager the host has, run its command, fall back to the low-level package
// tool when the high-level one fails, and clean the upgrade cache after a successful install.
// The daemon itself never calls these; they serve an upgrade and removal path it does not drive.
//
// Threads: none of their own; every operation runs on its caller's thread and blocks while a
// package program runs. Two calls at the same time are not coordinated with each other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace Agent {

enum class PackageManagerKind : int32_t {
    APT = 1,
    YUM = 2,
    DNF = 3,
    DPKG = 4,
    RPM = 5,
};

// The detected manager: its kind and the absolute path of its program.
struct PackageManager {
    PackageManagerKind kind{};
    std::string path;
};

// Where the package programs are and how long one command may run. The probe table is searched
// in order by detection, and by kind for the fallback programs (DPKG for APT, RPM for DNF/YUM).
struct PackageToolSettings {
    std::vector<PackageManager> probeTable;
    int runLimitSeconds = 180;

    // The host's programs: apt, dnf, yum, dpkg and rpm in /usr/bin, in that order; 180 s.
    static PackageToolSettings host();
};

// Codes: detection -3 (empty text) when no program of the probe table exists; install -5 and
// uninstall -11 with the family name ("APT/DPKG" or "DNF/YUM/RPM") when the command and its
// fallback both failed; -3 (empty text) for a kind other than APT, DNF and YUM, nothing run.
// A command fails unless it exits with status 0: a non-zero status, an end by a signal and a
// time-out (the program is killed before anything else runs) all count as failures. The output
// text is only appended to: every command tried, as ">>>>> " and its line, then what it printed.
class PackageOperations {
public:
    // The operations on the host's own programs.
    static const PackageOperations& instance();

    virtual ~PackageOperations() = default;

    [[nodiscard]] virtual Result detectPackageManager(PackageManager& out) const = 0;
    [[nodiscard]] virtual Result installPackage(std::string_view packageFile,
                                                const PackageManager& manager,
                                                std::string& output) const = 0;
    [[nodiscard]] virtual Result uninstallPackage(const PackageManager& manager,
                                                  std::string& output) const = 0;
    // Detection, then installPackage or uninstallPackage; a failed detection's result as it is.
    [[nodiscard]] virtual Result installPackageFile(std::string_view packageFile,
                                                    std::string& output) const = 0;
    [[nodiscard]] virtual Result uninstallAgent(std::string_view reason,
                                                std::string& output) const = 0;
};

// The same operations on the host's programs (PackageOperations::instance()).
[[nodiscard]] Result detectPackageManager(PackageManager& out);
[[nodiscard]] Result installPackage(std::string_view packageFile, const PackageManager& manager,
                                    std::string& output);
[[nodiscard]] Result uninstallPackage(const PackageManager& manager, std::string& output);
[[nodiscard]] Result installPackageFile(std::string_view packageFile, std::string& output);
[[nodiscard]] Result uninstallAgent(std::string_view reason, std::string& output);

// Removes every entry of the upgrade cache (files, links, empty directories) except `keep`;
// problems are logged, a missing cache is left alone.
void cleanUpgradeCache(std::string_view keep);

}  // namespace Agent
