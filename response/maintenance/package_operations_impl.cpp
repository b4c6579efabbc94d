/*
 * Implements the package operations by running the host's package programs through the command
 * runner. Detection picks the first probe-table program that exists. Install and uninstall choose
 * a command family by that kind and run the high-level manager with -y. If it fails they run the
 * same family's low-level tool, appending both commands and their output to the caller's text. A
 * successful install ends with a sweep of the upgrade cache that spares the installed file.
 */
#include "response/maintenance/package_operations_impl.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/exec/command_runner.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"

namespace fs = std::filesystem;

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Upgrade, 0x5128};

constexpr const char* kPackageName = "ombrel-agent";

// Each list is the child's whole environment: nothing of the agent's own is passed on.
const std::vector<std::string> kAptEnvironment{
    "OMBREL_AUTOMATED_UPDATE=true",
    "DEBIAN_FRONTEND=noninteractive",
    "DEBCONF_NONINTERACTIVE_SEEN=true",
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
};
// No PATH here: commands are started by the paths taken from the probe table.
const std::vector<std::string> kRpmEnvironment{"OMBREL_AUTOMATED_UPDATE=true"};

// The commands of one family of package managers: the high-level one first, the low-level
// package tool as its fallback.
struct Family {
    bool apt;  // APT/DPKG, else DNF/YUM/RPM
    const char* name;
    const std::vector<std::string>& environment;
    // Looked up by programOf in the probe table; with the host table DPKG gives /usr/bin/dpkg and
    // RPM /usr/bin/rpm.
    PackageManagerKind fallbackKind;
    const char* removeWord;
    const char* fallbackInstallOption;
    const char* fallbackRemoveOption;
};

// With the host table an install runs /usr/bin/apt -y install FILE, then /usr/bin/dpkg -i FILE if
// that fails; removal runs apt -y purge, then dpkg --purge.
const Family kAptFamily{true,    "APT/DPKG", kAptEnvironment, PackageManagerKind::DPKG,
                        "purge", "-i",       "--purge"};
// For a detected DNF: /usr/bin/dnf -y install FILE, then /usr/bin/rpm --upgrade FILE; removal dnf
// -y remove, then rpm --erase.
const Family kRpmFamily{false,    "DNF/YUM/RPM", kRpmEnvironment, PackageManagerKind::RPM,
                        "remove", "--upgrade",   "--erase"};

// Only the high-level managers may install or remove: the low-level tools resolve no
// dependencies.
const Family* familyOf(PackageManagerKind kind) {
    // DPKG and RPM map to no family, so a host where detection finds only dpkg or rpm gets -3 from
    // install and uninstall without any command run.
    switch (kind) {
        case PackageManagerKind::APT: return &kAptFamily;
        case PackageManagerKind::DNF:
        case PackageManagerKind::YUM: return &kRpmFamily;
        default: return nullptr;
    }
}

}  // namespace

PackageToolSettings PackageToolSettings::host() {
    PackageToolSettings settings;
    // Order decides detection: a host with both /usr/bin/apt and /usr/bin/dnf is treated as APT.
    settings.probeTable = {
        {PackageManagerKind::APT, "/usr/bin/apt"}, {PackageManagerKind::DNF, "/usr/bin/dnf"},
        {PackageManagerKind::YUM, "/usr/bin/yum"}, {PackageManagerKind::DPKG, "/usr/bin/dpkg"},
        {PackageManagerKind::RPM, "/usr/bin/rpm"},
    };
    settings.runLimitSeconds = 180;
    return settings;
}

PackageOperationsImpl::PackageOperationsImpl(PackageToolSettings settings)
    : settings_(std::move(settings)) {}

// The first row of the given kind wins, and its path is returned unchanged.
std::string PackageOperationsImpl::programOf(PackageManagerKind kind) const {
    for (const PackageManager& row : settings_.probeTable) {
        if (row.kind == kind) {
            return row.path;
        }
    }
    // Not in the table: the run of an empty program path fails like a missing program.
    return {};
}

// The runner writes ">>>>> " and the command line into the output ahead of what the program prints,
// so the output collects every command tried.
Result PackageOperationsImpl::runCommand(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment,
                                         std::string& output) const {
    return CommandRunner::run(argv, environment, settings_.runLimitSeconds, false, output);
}

Result PackageOperationsImpl::detectPackageManager(PackageManager& out) const {
    for (const PackageManager& row : settings_.probeTable) {
        std::error_code ec;
        const fs::file_status status = fs::status(row.path, ec);
        if (!ec && fs::exists(status)) {
            // Any kind of file counts; whether it can be run shows when it is run.
            out = row;
            OMBREL_LOG('D', kLog, "{:02d} {:x}:141 {}", row.path);
            return Result();
        }
        // Only a permission error is logged; any other error just moves the search to the next
        // row.
        if (ec && ec.value() == EPERM) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:146 file='{}', message='{}'", row.path,
                       ec.message());
        }
    }
    OMBREL_LOG('E', kLog, "{:02d} {:x}:154 no package manager found");
    return Result(-3, "");
}

Result PackageOperationsImpl::installPackage(std::string_view packageFile,
                                             const PackageManager& manager,
                                             std::string& output) const {
    OMBREL_LOG('I', kLog, "{:02d} {:x}:441 update file='{}'", packageFile);
    const Family* family = familyOf(manager.kind);
    if (family == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:499 unsupported package manager");
        return Result(-3, "");
    }
    const std::string file(packageFile);
    // -y is passed so the manager does not wait for a yes.
    const Result first =
        runCommand({manager.path, "-y", "install", file}, family->environment, output);
    if (!first.ok()) {
        if (family->apt) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:460 {}", first.code);  // the installer's status
        } else {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:485 {}", first.code);  // the installer's status
        }
        const Result fallback =
            runCommand({programOf(family->fallbackKind), family->fallbackInstallOption, file},
                       family->environment, output);
        if (!fallback.ok()) {
            if (family->apt) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:467 {}", fallback.code);  // fallback's status
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:492 {}", fallback.code);  // fallback's status
            }
            // Only the family name travels back; the exit statuses of both commands are in the log
            // alone.
            return Result(-5, family->name);
        }
    }
    // Reached after the manager or its fallback succeeded; the sweep spares the file just
    // installed when packageFile is spelled as the cache lists it.
    cleanUpgradeCache(packageFile);
    return Result();
}

Result PackageOperationsImpl::uninstallPackage(const PackageManager& manager,
                                               std::string& output) const {
    const Family* family = familyOf(manager.kind);
    if (family == nullptr) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:743 unsupported package manager");
        return Result(-3, "");
    }
    // Uninstall leaves the upgrade cache alone; only a failed fallback is logged.
    const Result first = runCommand({manager.path, "-y", family->removeWord, kPackageName},
                                    family->environment, output);
    if (first.ok()) {
        return Result();
    }
    const Result fallback =
        runCommand({programOf(family->fallbackKind), family->fallbackRemoveOption, kPackageName},
                   family->environment, output);
    if (fallback.ok()) {
        return Result();
    }
    if (family->apt) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:716 dpkg failed");
    } else {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:736 rpm failed");
    }
    return Result(-11, family->name);
}

Result PackageOperationsImpl::installPackageFile(std::string_view packageFile,
                                                 std::string& output) const {
    PackageManager manager;
    // Detection runs on every call, so a package manager installed or removed since the last call
    // is seen.
    Result detected = detectPackageManager(manager);
    if (!detected.ok()) {
        return detected;
    }
    return installPackage(packageFile, manager, output);
}

Result PackageOperationsImpl::uninstallAgent(std::string_view reason, std::string& output) const {
    OMBREL_LOG('I', kLog, "{:02d} {:x}:686 {}", reason);
    PackageManager manager;
    Result detected = detectPackageManager(manager);
    if (!detected.ok()) {
        return detected;
    }
    return uninstallPackage(manager, output);
}

const PackageOperations& PackageOperations::instance() {
    // Built once on first use, with initialization made thread-safe by the language, and kept
    // until the program ends.
    static const PackageOperationsImpl operations(PackageToolSettings::host());
    return operations;
}

Result detectPackageManager(PackageManager& out) {
    return PackageOperations::instance().detectPackageManager(out);
}

Result installPackage(std::string_view packageFile, const PackageManager& manager,
                      std::string& output) {
    return PackageOperations::instance().installPackage(packageFile, manager, output);
}

Result uninstallPackage(const PackageManager& manager, std::string& output) {
    return PackageOperations::instance().uninstallPackage(manager, output);
}

Result installPackageFile(std::string_view packageFile, std::string& output) {
    return PackageOperations::instance().installPackageFile(packageFile, output);
}

Result uninstallAgent(std::string_view reason, std::string& output) {
    return PackageOperations::instance().uninstallAgent(reason, output);
}

void cleanUpgradeCache(std::string_view keep) {
    const fs::path cache = AgentPaths::instance().upgradeCacheDir();
    // Both sides are compared lexically normalized: with cache /c, keep /c/./a.deb spares
    // /c/a.deb, while a relative a.deb or a path through a link spares nothing.
    const fs::path kept = fs::path(keep).lexically_normal();
    std::error_code ec;
    fs::directory_iterator it(cache, ec);
    if (ec) {
        return;  // missing or unreadable: nothing to clean
    }
    // Advanced with increment(ec) rather than ++, which would throw on an error mid-listing.
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        if (entry.lexically_normal() != kept) {
            std::error_code removeError;
            // Removes a file, a link itself or an empty directory; a non-empty directory fails and
            // is only logged.
            fs::remove(entry, removeError);
            if (removeError) {
                OMBREL_LOG('W', kLog, "{:02d} {:x}:377 {}:{}", removeError.value(),
                           removeError.message());
            }
        }
        it.increment(ec);
        if (ec) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:367 {}:{}", ec.value(), ec.message());
            // An error while listing ends the sweep; entries not reached yet stay in the cache.
            break;
        }
    }
}

}  // namespace Agent
