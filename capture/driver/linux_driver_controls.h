#pragma once

// The capture-driver controls: whether the modern BPF probe may and should be used, the marker
// files of that choice under <root>/var/status, and the kernel-module management operations.
//
// The capture open step calls, on one thread:
//   isModernBpfRequested  the administrator's marker "use-falco-ebpf" exists;
//   isModernBpfSupported  kernel release at least 4.8 and BTF type information present;
//   markModernBpfLoaded   after the probe opened: sets the in-process flag, writes the marker
//                         "falco-ebpf-loaded" for readers outside the agent;
//   isModernBpfLoaded     whether markModernBpfLoaded ran in this process. A marker file left by
//                         an earlier run does not count: the file is never read back.
// Paths under the installation root are taken from AgentPaths on every call, so the object may be
// created before the root is known.

#include <memory>
#include <string>
#include <string_view>

#include "capture/driver/kernel_module_ops.h"
#include "shared/result.h"

// What the controls read from the host; tests replace parts of it.
struct DriverControlsEnvironment {
    std::string btfFile = "/sys/kernel/btf/vmlinux";
    KernelModuleTools tools;  // also supplies the uname reader of the support check
};

// Threads: any; nothing but the in-process flag (atomic) is kept between calls.
class LinuxDriverControls {
public:
    static std::shared_ptr<LinuxDriverControls> create();
    static std::shared_ptr<LinuxDriverControls> create(DriverControlsEnvironment environment);

    virtual ~LinuxDriverControls() = default;

    [[nodiscard]] virtual bool prepareDriverDirectory() = 0;
    virtual std::string download(const std::string& url) = 0;
    virtual void setSELinuxContext(const std::string& file) = 0;
    virtual std::string distroId() = 0;
    virtual std::string distroName() = 0;
    [[nodiscard]] virtual bool kernelInfo(std::string& release, std::string& version,
                                          std::string& buildNumber, std::string& machine) = 0;
    // Refuses, without running insmod, unless the file's SHA-256 equals `expectedSha256`.
    [[nodiscard]] virtual bool loadDriver(const std::string& file,
                                          const std::string& expectedSha256, bool secureBootEnabled,
                                          bool moduleSigned) = 0;
    virtual Result modinfoField(const std::string& moduleFile, const std::string& field,
                                std::string& value) = 0;
    [[nodiscard]] virtual bool unloadDriver(const std::string& moduleName) = 0;
    virtual bool isModuleListed(const std::string& name) = 0;
    virtual bool isModernBpfLoaded() = 0;
    virtual bool hasExpectedDriverVersion(const std::string& moduleFile) = 0;
    virtual bool isSecureBootEnabled() = 0;
    virtual bool isSELinuxEnabled() = 0;
    virtual bool isModernBpfSupported() = 0;
    virtual bool isModernBpfRequested() = 0;
    [[nodiscard]] virtual bool saveToDisk(const std::string& path, std::string_view data) = 0;
    virtual void markModernBpfLoaded() = 0;
    // The in-process flag alone; the same answer as isModernBpfLoaded.
    virtual bool isModernBpfInUse() const = 0;
};
