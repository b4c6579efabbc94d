/*
 * Carries out the system steps of handling a kernel driver: preparing its directory, downloading,
 * checking its digest and version, loading and unloading it, and querying Secure Boot and SELinux
 * state. Every external program and system file it uses comes from the KernelModuleTools given to
 * the constructor. Loading reads the file once under a size cap and checks its SHA-256 against the
 * expected digest. It then copies the bytes into a sealed memfd and has insmod read that, so later
 * changes to the file on disk cannot alter what is loaded. Failures are logged and reported as
 * false, an empty string or a Result.
 */
#include "capture/driver/kernel_module_ops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "comms/http_client.h"
#include "core/exec/command_runner.h"
#include "core/hashing/file_chunk_processors.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"
#include "shared/private_files.h"
#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0x15c70};
// The driver directory belongs to the installation that the updater maintains.
constexpr Agent::LogSite kDirLog{Agent::LogComponent::Upgrade, 0x15c70};

// Appears only in the advice logged after a signed module fails to load under Secure Boot.
constexpr const char* kSigningCertUrl =
    "https://drivers.vellacourts.com/vlct-falco-signing-cert.der";
constexpr int kWaitForExit = -1;

// The last line of the text that is not empty; the text itself when it holds no line break.
std::string lastNonEmptyLine(const std::string& text) {
    const std::vector<std::string> lines = Agent::tokenize(text, '\n', true);
    return lines.empty() ? std::string() : lines.back();
}

// Hashes the bytes already in memory, so the bytes checked are exactly the bytes later sealed and
// loaded.
std::string sha256Hex(const std::vector<uint8_t>& bytes) {
    HashingFileChunkProcessorImpl digest(FileHashType::SHA256);
    digest.update(bytes.data(), bytes.size());
    digest.finish(bytes.size(), false);
    return digest.getHexDigest();
}

// A sealed in-memory copy of the verified module bytes, so that what insmod reads is exactly what
// was checked, whatever happens to the file afterwards. Closed with the object.
class SealedModuleImage {
public:
    // Any failing step stores its errno in error_ and stops there. The caller must check error()
    // before using path().
    explicit SealedModuleImage(const std::vector<uint8_t>& bytes) {
        fd_.reset(::memfd_create("ombrel-driver", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!fd_) {
            error_ = errno;
            return;
        }
        error_ = FSUtils::writeAll(
            fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (error_ != 0) {
            return;
        }
        // These seals forbid resizing and writing, and F_SEAL_SEAL forbids changing the seals. The
        // image therefore stays as written for as long as the descriptor is open.
        constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
        if (::fcntl(fd_.get(), F_ADD_SEALS, kSeals) != 0) {
            error_ = errno;
        }
    }

    int error() const { return error_; }
    // A path through which another process opens this very image.
    std::string path() const {
        // The path names this process's descriptor, so it resolves only while this object, and
        // with it fd_, is alive.
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
    }

private:
    Agent::ScopedFd fd_;
    int error_ = 0;
};

}  // namespace

KernelModuleOps::KernelModuleOps(KernelModuleTools tools) : tools_(std::move(tools)) {}

bool KernelModuleOps::prepareDriverDirectory() const {
    const AgentPaths& paths = AgentPaths::instance();
    const std::string dir = paths.driversDir();
    fs::perms bits = fs::perms::none;
    // The install root's permission bits become the starting point for the drivers directory's
    // mode.
    Result result = FSUtils::getPermissions(paths.installRootPath(), bits);
    if (!result.ok()) {
        OMBREL_LOG('E', kDirLog, "{:02d} {:x}:127 '{}', '{}'", result.code, result.message);
        return false;
    }
    // The root's bits, less write for group and others: a world-writable root must not make the
    // folder that holds kernel modules writable by everyone.
    FSUtils::DirectoryStep failedStep = FSUtils::DirectoryStep::kDone;
    result = FSUtils::makePrivateDirectory(dir, bits, &failedStep);
    // A failure to create the directory is logged with its message alone. A failure in any later
    // step falls to the general check below, which logs code and message.
    if (failedStep == FSUtils::DirectoryStep::kCreate) {
        OMBREL_LOG('E', kDirLog, "{:02d} {:x}:105 {}", result.message);
        return false;
    }
    if (!result.ok()) {
        OMBREL_LOG('E', kDirLog, "{:02d} {:x}:117 '{}', '{}'", result.code, result.message);
        return false;
    }
    return true;
}

// Returns the response body on HTTP 200, or an empty string after logging. Callers see an empty
// string both on any failure and when a 200 response has an empty body.
std::string KernelModuleOps::download(const std::string& url) const {
    const std::shared_ptr<Agent::Comms::HttpClient> client = Agent::Comms::HttpClient::create();
    Result result = client->connect(url, false);
    if (!result.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:147 Connect failed '{}': {} {}", url, result.code,
                   result.message);
        return {};
    }
    result = client->get("*/*");
    if (!result.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:156 Request failed '{}': {} {}", url, result.code,
                   result.message);
        return {};
    }
    std::string body;
    int status = 0;
    result = client->readResponse(body, status);
    if (!result.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:167 Read response failed '{}': {} {}", url, result.code,
                   result.message);
        return {};
    }
    // Only 200 counts. For any other status the body is logged beside it.
    if (status != 200) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:177 Agent driver download request rejected: {} {}",
                   status, body);
        return {};
    }
    return body;
}

// Labels the file modules_object_t through chcon. A failure is only logged at info level, and
// nothing is returned, so the caller carries on either way.
void KernelModuleOps::setSELinuxContext(const std::string& file) const {
    std::string output;
    const Result result = CommandRunner::run({tools_.chcon, "-t", "modules_object_t", file}, {},
                                             kWaitForExit, false, output);
    if (!result.ok()) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:195 Unable to set SELinux context of '{}': '{}'", file,
                   result.message);
    }
}

// Reads os-release anew on every call. A missing file gives an empty id, which kernelInfo then
// treats as not Debian.
std::string KernelModuleOps::distroId() const {
    const std::optional<Agent::OsReleaseInfo> info = Agent::readOsRelease(tools_.osRelease);
    if (!info) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:206 missing system information");
        return {};
    }
    return info->id;
}

std::string KernelModuleOps::distroName() const {
    const std::optional<Agent::OsReleaseInfo> info = Agent::readOsRelease(tools_.osRelease);
    if (!info) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:220 failed loading driver (unknown distro)");
        return {};
    }
    // The name is lowercased, so callers can compare it without regard to case.
    return Agent::toLower(info->name);
}

// Fills all four outputs from the uname reader. Returns false, leaving them untouched, when the
// reader is unset or yields nothing. buildNumber is parsed from the version string.
bool KernelModuleOps::kernelInfo(std::string& release, std::string& version,
                                 std::string& buildNumber, std::string& machine) const {
    const std::optional<Agent::UnameInfo> uname =
        tools_.readUname ? tools_.readUname() : std::nullopt;
    if (!uname) {
        return false;
    }
    release = uname->release;
    version = uname->version;
    machine = uname->machine;
    buildNumber = Agent::parseKernelBuildNumber(version);
    // On Debian the uname release may be replaced by one derived from release, version and
    // machine. An empty derived release keeps the uname value.
    if (distroId() == "debian") {
        const std::string debianRelease = Agent::debianKernelRelease(release, version, machine);
        OMBREL_LOG('D', kLog, "{:02d} {:x}:244 '{}' {} '{}'", version, machine, debianRelease);
        if (!debianRelease.empty()) {
            release = debianRelease;
        }
    }
    return true;
}

bool KernelModuleOps::loadDriver(const std::string& file, const std::string& expectedSha256,
                                 bool secureBootEnabled, bool moduleSigned) const {
    std::vector<uint8_t> bytes;
    // Reads at most one byte past the limit. A file of exactly kMaxModuleFileBytes passes, while
    // one byte more is enough to prove it too large without reading the rest.
    const Result read = FSUtils::readFileRange(file, kMaxModuleFileBytes + 1, bytes);
    if (!read.ok() || bytes.size() > kMaxModuleFileBytes) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:252 unable to read driver '{}': {} {}", file, read.code,
                   read.ok() ? std::string("too large") : read.message);
        return false;
    }
    const std::string actual = sha256Hex(bytes);
    // An empty expected digest always rejects, so nothing is loaded without a digest to check
    // against. The expected digest is lowercased before the comparison.
    if (expectedSha256.empty() || actual.empty() || Agent::toLower(expectedSha256) != actual) {
        OMBREL_LOG('E', kLog,
                   "{:02d} {:x}:257 driver digest mismatch '{}': expected '{}', got '{}'", file,
                   expectedSha256, actual);
        return false;
    }
    // From here on the checked bytes, not the file on disk, are what insmod gets.
    const SealedModuleImage image(bytes);
    if (image.error() != 0) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:259 unable to stage driver '{}': {}", file,
                   Agent::errorText(image.error()));
        return false;
    }

    std::string output;
    // image stays in scope until this function returns, so its /proc path resolves for the whole
    // insmod run.
    const Result result =
        CommandRunner::run({tools_.insmod, image.path()}, {}, kWaitForExit, false, output);
    if (result.ok()) {
        return true;
    }
    OMBREL_LOG('E', kLog, "{:02d} {:x}:263 failed (insmod): {}", output);
    // Under Secure Boot the log also says whether the module was signed. A signed module
    // additionally gets a hint to import the signing key and reboot.
    if (secureBootEnabled) {
        OMBREL_LOG('E', kLog,
                   "{:02d} {:x}:267 failed to load driver: secureboot enabled ({}signed). {}",
                   moduleSigned ? "" : "un", output);
        if (moduleSigned) {
            OMBREL_LOG('I', kLog,
                       "{:02d} {:x}:271 import signing key and reboot: curl {} -o /tmp/drivers.der "
                       "&& sudo mokutil --import /tmp/drivers.der",
                       kSigningCertUrl);
        }
    }
    return false;
}

Result KernelModuleOps::modinfoField(const std::string& moduleFile, const std::string& field,
                                     std::string& value) const {
    // value is cleared first and then holds the trimmed output even when the command failed. The
    // returned Result tells the caller whether to trust it.
    value.clear();
    std::string output;
    const Result result = CommandRunner::run({tools_.modinfo, "--field", field, moduleFile}, {},
                                             kWaitForExit, true, output);
    value = Agent::trim(output);
    return result;
}

// Unloads by module name through rmmod. A failure is logged at info level with rmmod's output and
// gives false.
bool KernelModuleOps::unloadDriver(const std::string& moduleName) const {
    std::string output;
    const Result result =
        CommandRunner::run({tools_.rmmod, moduleName}, {}, kWaitForExit, false, output);
    if (result.ok()) {
        return true;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:496 failed (rmmod): {}", output);
    return false;
}

// A line matches when it contains name anywhere in it, not only in its first field. An unreadable
// module list counts as not listed.
bool KernelModuleOps::isModuleListed(const std::string& name) const {
    std::ifstream modules(tools_.procModules);
    if (!modules) {
        return false;
    }
    std::string line;
    while (std::getline(modules, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A missing file (ENOENT) is the quiet case: false with no log. Any other stat error is logged
// before returning false.
bool KernelModuleOps::hasExpectedDriverVersion(const std::string& moduleFile) const {
    struct stat status {};
    if (::stat(moduleFile.c_str(), &status) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:337 {} : {}", moduleFile, Agent::errorText(error));
        }
        return false;
    }

    std::string output;
    const Result result = CommandRunner::run({tools_.modinfo, "--field=version", moduleFile}, {},
                                             kWaitForExit, false, output);
    if (!result.ok()) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:349 modinfo {}: {}", result.code, output);
        return false;
    }
    // Only the last non-empty line of modinfo's output is compared, so earlier lines and a
    // trailing newline do not matter. The match with kExpectedDriverVersion must be exact.
    const std::string version = lastNonEmptyLine(output);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:362 {}", version);
    if (version == kExpectedDriverVersion) {
        return true;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:365 '{}' '{}'", kExpectedDriverVersion, version);
    return false;
}

// A missing mokutil and a failing mokutil both count as Secure Boot off. It is on only when the
// output contains "SecureBoot enabled".
bool KernelModuleOps::isSecureBootEnabled() const {
    if (!FSUtils::pathExists(tools_.mokutil)) {
        return false;
    }
    std::string output;
    const Result result =
        CommandRunner::run({tools_.mokutil, "--sb-state"}, {}, kWaitForExit, false, output);
    if (!result.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:386 unable to determine secureboot status");
        return false;
    }
    return output.find("SecureBoot enabled") != std::string::npos;
}

bool KernelModuleOps::isSELinuxEnabled() const {
    if (!FSUtils::pathExists(tools_.selinuxEnabled)) {
        return false;
    }
    // SELinux counts as enabled when the tool exists and exits successfully. Its output is
    // ignored.
    return CommandRunner::runSilent({tools_.selinuxEnabled}, kWaitForExit).ok();
}

// Truncates and rewrites path. The fail check after close catches write and flush errors, which
// the open check alone would miss.
bool KernelModuleOps::saveToDisk(const std::string& path, std::string_view data) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:479 unable to save '{}' to disk", path);
        return false;
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (out.fail()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:484 unable to save '{}' to disk", path);
        return false;
    }
    return true;
}
