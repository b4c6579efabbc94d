#pragma once

// Management of the capture kernel module on the host: driver directory, SELinux context, the
// distribution and kernel facts that name a module build, insmod/rmmod/modinfo, the loaded-module
// list, Secure Boot and SELinux tests, saving a module file. The agent's own flow never loads or
// unloads the module; these operations serve tooling built on LinuxDriverControls.
//
// Every operation runs on the caller's thread, holds no lock and keeps no state between calls.
// External programs run from argument vectors, never through a shell.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/platform_facts.h"
#include "shared/result.h"

// Where the host's tools and files are. The defaults are the system's; tests point them at
// stand-ins.
struct KernelModuleTools {
    std::string insmod = "/sbin/insmod";
    std::string rmmod = "/sbin/rmmod";
    std::string modinfo = "/sbin/modinfo";
    std::string mokutil = "/usr/bin/mokutil";
    std::string chcon = "/usr/bin/chcon";
    std::string selinuxEnabled = "/usr/sbin/selinuxenabled";
    std::string procModules = "/proc/modules";
    std::string osRelease = "/etc/os-release";
    std::function<std::optional<Agent::UnameInfo>()> readUname = Agent::readUname;
};

class KernelModuleOps {
public:
    // The one module version that hasExpectedDriverVersion accepts.
    static constexpr const char* kExpectedDriverVersion = "5.0.1+driver";
    // Module files larger than this are refused by loadDriver.
    static constexpr size_t kMaxModuleFileBytes = 64u * 1024u * 1024u;

    explicit KernelModuleOps(KernelModuleTools tools = KernelModuleTools{});

    // Creates <root>/var/drivers when missing and gives it the installation root's permission bits.
    [[nodiscard]] bool prepareDriverDirectory() const;
    // The body of an HTTPS GET of the URL; empty on any failure.
    std::string download(const std::string& url) const;
    // Gives the file the SELinux type modules_object_t; failures are logged only.
    void setSELinuxContext(const std::string& file) const;
    // ID, and NAME in lower case, of the os-release file; empty when it cannot be read.
    std::string distroId() const;
    std::string distroName() const;
    // Fills the four texts from uname (on Debian the release becomes the kernel package's
    // release). False, with the outputs untouched, when uname fails.
    [[nodiscard]] bool kernelInfo(std::string& release, std::string& version,
                                  std::string& buildNumber, std::string& machine) const;
    // Loads the module file only when its SHA-256 equals `expectedSha256` (hexadecimal, either
    // case). The bytes that were verified are the bytes handed to insmod: a file replaced or
    // rewritten after the check cannot slip in.
    [[nodiscard]] bool loadDriver(const std::string& file, const std::string& expectedSha256,
                                  bool secureBootEnabled, bool moduleSigned) const;
    // One modinfo field of a module file, trimmed; the run's result as it is.
    Result modinfoField(const std::string& moduleFile, const std::string& field,
                        std::string& value) const;
    [[nodiscard]] bool unloadDriver(const std::string& moduleName) const;
    // Whether any line of the loaded-module list contains `name` (a substring test).
    bool isModuleListed(const std::string& name) const;
    // Whether the file exists and modinfo reports exactly kExpectedDriverVersion.
    bool hasExpectedDriverVersion(const std::string& moduleFile) const;
    bool isSecureBootEnabled() const;
    bool isSELinuxEnabled() const;
    // Replaces the file's content with `data`; false when the file cannot be opened or written.
    [[nodiscard]] bool saveToDisk(const std::string& path, std::string_view data) const;

private:
    KernelModuleTools tools_;
};
