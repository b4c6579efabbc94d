/*
 * Adapts KernelModuleOps to the LinuxDriverControls interface and adds the modern BPF probe
 * checks. Module operations go unchanged to one const KernelModuleOps built from the environment's
 * tools. The BPF checks read the request marker, the uname reader and the BTF file on every call.
 * markModernBpfLoaded sets an atomic flag that isModernBpfLoaded and isModernBpfInUse both read,
 * and creates an empty marker file.
 */
#include "capture/driver/linux_driver_controls.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/host/platform_facts.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0x15c70};

// A release part of digits only (or empty) as a number; 0 when it does not fit.
int releaseNumber(const std::string& text) {
    int value = 0;
    // from_chars fails on empty text, so "" gives 0. "12rc" stops before the end and gives 0.
    // Digits beyond int range give result_out_of_range and 0. "8" gives 8.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return (error == std::errc() && end == text.data() + text.size()) ? value : 0;
}

class LinuxDriverControlsImpl : public LinuxDriverControls {
public:
    // Members initialise in declaration order, so readUname_ copies the uname reader from
    // environment.tools before ops_ moves the tools away. Declaring ops_ before readUname_ would
    // leave that copy taken from a moved-from object.
    explicit LinuxDriverControlsImpl(DriverControlsEnvironment environment)
        : btfFile_(std::move(environment.btfFile)),
          readUname_(environment.tools.readUname),
          ops_(std::move(environment.tools)) {}

    // Each module operation below passes straight to ops_ and adds no checks or locking of its
    // own.
    bool prepareDriverDirectory() override { return ops_.prepareDriverDirectory(); }
    std::string download(const std::string& url) override { return ops_.download(url); }
    void setSELinuxContext(const std::string& file) override { ops_.setSELinuxContext(file); }
    std::string distroId() override { return ops_.distroId(); }
    std::string distroName() override { return ops_.distroName(); }
    bool kernelInfo(std::string& release, std::string& version, std::string& buildNumber,
                    std::string& machine) override {
        return ops_.kernelInfo(release, version, buildNumber, machine);
    }
    bool loadDriver(const std::string& file, const std::string& expectedSha256,
                    bool secureBootEnabled, bool moduleSigned) override {
        return ops_.loadDriver(file, expectedSha256, secureBootEnabled, moduleSigned);
    }
    Result modinfoField(const std::string& moduleFile, const std::string& field,
                        std::string& value) override {
        return ops_.modinfoField(moduleFile, field, value);
    }
    bool unloadDriver(const std::string& moduleName) override {
        return ops_.unloadDriver(moduleName);
    }
    bool isModuleListed(const std::string& name) override { return ops_.isModuleListed(name); }
    bool hasExpectedDriverVersion(const std::string& moduleFile) override {
        return ops_.hasExpectedDriverVersion(moduleFile);
    }
    bool isSecureBootEnabled() override { return ops_.isSecureBootEnabled(); }
    bool isSELinuxEnabled() override { return ops_.isSELinuxEnabled(); }
    bool saveToDisk(const std::string& path, std::string_view data) override {
        return ops_.saveToDisk(path, data);
    }

    bool isModernBpfRequested() override {
        return FSUtils::pathExists(AgentPaths::instance().useFalcoEbpfFile());
    }

    bool isModernBpfSupported() override {
        // An empty reader is treated like a failed uname, so the probe is reported unsupported.
        const std::optional<Agent::UnameInfo> uname = readUname_ ? readUname_() : std::nullopt;
        if (!uname) {
            return false;
        }
        const std::string major = Agent::kernelMajorVersion(uname->release);
        const std::string minor = Agent::kernelMinorVersion(uname->release);
        const int majorNumber = releaseNumber(major);
        const int minorNumber = releaseNumber(minor);
        // Accepts 4.8 and later. "4.8.0" gives 4 and 8 and passes, "4.7.10" gives 4 and 7 and is
        // refused, and "5.0" passes on the major alone. An unparsable major becomes 0, so it is
        // always refused.
        if (!(majorNumber > 4 || (majorNumber == 4 && minorNumber > 7))) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:423 kernel version too old: '{}.{}'", major, minor);
            return false;
        }
        if (!FSUtils::pathExists(btfFile_)) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:440 BTF symbols missing");
            return false;
        }
        OMBREL_LOG('I', kLog, "{:02d} {:x}:444 kernel release: {}.{}", major, minor);
        return true;
    }

    void markModernBpfLoaded() override {
        // The flag is set before the marker is attempted, so the probe counts as loaded even when
        // no marker can be written.
        modernBpfInUse_.store(true);
        // The marker only informs readers outside the agent; failing to write it changes nothing.
        const fs::path marker = AgentPaths::instance().falcoEbpfLoadedFile();
        // A directory that cannot be made is ignored here; the open below then fails and no marker
        // is left.
        std::error_code ec;
        fs::create_directories(marker.parent_path(), ec);
        // Never through a link planted under the marker's name: root would empty what it names.
        const int fd =
            ::open(marker.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        // O_NONBLOCK makes the open fail instead of waiting when the name is a FIFO with no
        // reader. The descriptor is closed at once because only the file's existence matters.
        if (fd >= 0) {
            ::close(fd);
        }
    }

    bool isModernBpfLoaded() override { return modernBpfInUse_.load(); }
    bool isModernBpfInUse() const override { return modernBpfInUse_.load(); }

private:
    const std::string btfFile_;
    const std::function<std::optional<Agent::UnameInfo>()> readUname_;
    const KernelModuleOps ops_;
    // Set once this process opened the probe; never cleared. Atomic so that a reader on another
    // thread than the capture open step sees it without a lock.
    std::atomic<bool> modernBpfInUse_{false};
};

}  // namespace

// Uses the default environment: the system BTF file and the system tool paths.
std::shared_ptr<LinuxDriverControls> LinuxDriverControls::create() {
    return create(DriverControlsEnvironment{});
}

std::shared_ptr<LinuxDriverControls> LinuxDriverControls::create(
    DriverControlsEnvironment environment) {
    return std::make_shared<LinuxDriverControlsImpl>(std::move(environment));
}
