#include "response/maintenance/agent_upgrade_impl.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/hashing/file_chunk_processors.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"
#include "shared/private_files.h"

namespace fs = std::filesystem;

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Upgrade, 0x5128};
// Log readers find the two cache permission warnings under this component.
constexpr LogSite kPermissionsLog{LogComponent::ServerComm, 0x5128};

constexpr int32_t kDownloadFailed = 30;  // telem.EventStatus PKG_DOWNLOAD_FAILED
constexpr int32_t kVerifyFailed = 31;    // telem.EventStatus PKG_VERIFY_FAILED
constexpr int32_t kInvalidVersion = -1;
constexpr int32_t kNotNewer = -2;
constexpr int32_t kNoCache = -4;
// The package cache's bits when the root's cannot be read.
constexpr auto kDefaultCacheBits = static_cast<std::filesystem::perms>(0755);

constexpr size_t kSha256HexLength = 64;
constexpr size_t kMd5HexLength = 32;

Result clientFailure(const Result& client) {
    return Result(kDownloadFailed, std::to_string(client.code) + ":" + client.message);
}

// The version becomes part of a file name: besides having the form of a version, it may hold
// only characters that are harmless there (no separator, no white space, no quoting).
bool isPlainVersionText(std::string_view text) {
    Version ignored;
    if (!parseVersion(text, ignored).ok()) {
        return false;
    }
    for (const char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The package format is the one the detected manager installs, whatever the link looks like.
const char* packageExtension(PackageManagerKind kind) {
    return kind == PackageManagerKind::APT || kind == PackageManagerKind::DPKG ? "deb" : "rpm";
}

}  // namespace

bool isNewerVersion(std::string_view requested) {
    Version wanted;
    Version own;
    if (!parseVersion(requested, wanted).ok() || !parseVersion(getAgentVersion(), own).ok()) {
        return false;
    }
    if (wanted.major != own.major) {
        if (wanted.major > own.major) {
            return true;
        }
    } else if (wanted.minor != own.minor) {
        if (wanted.minor > own.minor) {
            return true;
        }
    } else if (wanted.patch > own.patch) {
        return true;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:352 {} >= {}", formatVersion(own), formatVersion(wanted));
    return false;
}

std::string formatVersion(const Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

AgentUpgradeImpl::AgentUpgradeImpl(HttpClientFactory makeClient, const PackageOperations& packages)
    : makeClient_(std::move(makeClient)), packages_(packages) {}

Result AgentUpgradeImpl::downloadAndVerify(std::string_view link, std::string_view destination,
                                           uint64_t expectedSize,
                                           std::string_view expectedHash) const {
    const std::shared_ptr<Comms::HttpClient> client = makeClient_();
    OMBREL_LOG('D', kLog, "{:02d} {:x}:173 {} {} {}", link, expectedSize, expectedHash);

    const Result connected = client->connect(link, false);
    if (!connected.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:179 {} {}", connected.code, connected.message);
        return clientFailure(connected);
    }
    const Result requested = client->get("*/*");
    if (!requested.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:187 {} {}", requested.code, requested.message);
        return clientFailure(requested);
    }
    std::string body;
    int status = 0;
    const Result answered = client->readResponse(body, status);
    if (!answered.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:197 {} {}", answered.code, answered.message);
        return clientFailure(answered);
    }
    if (status != 200) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:202 Code:{}, Body:{}", status, body);
        return Result(kDownloadFailed, body);
    }
    // Checked before anything touches the disk.
    if (body.size() != expectedSize) {
        const std::string text =
            "ExpSz:" + std::to_string(expectedSize) + ", BodySz:" + std::to_string(body.size());
        OMBREL_LOG('E', kLog, "{:02d} {:x}:210 {}", text);
        return Result(kDownloadFailed, text);
    }

    const std::string path(destination);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            const std::string text = "Create Error: " + path;
            OMBREL_LOG('E', kLog, "{:02d} {:x}:220 {}", text);
            return Result(kDownloadFailed, text);
        }
        // A short write shows as a digest that differs: the digest is taken from the file.
        file.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:233 Wrote {} bytes to {}", body.size(), path);
    (void)FSUtils::ensureMode0644(path);  // a package with other bits installs all the same

    FileHashType digest;
    if (expectedHash.size() == kSha256HexLength) {
        digest = FileHashType::SHA256;
    } else if (expectedHash.size() == kMd5HexLength) {
        digest = FileHashType::MD5;
    } else {
        const std::string text =
            "Hash:" + std::string(expectedHash) + ", Sz:" + std::to_string(expectedHash.size());
        OMBREL_LOG('E', kLog, "{:02d} {:x}:265 {}", text);
        return Result(kVerifyFailed, text);
    }
    std::string computed;
    const int32_t hashed = FSUtils::hashFile(path, digest, computed);
    if (hashed != 0) {
        const std::string text = "CalcErr:" + std::to_string(hashed);
        OMBREL_LOG('E', kLog, "{:02d} {:x}:274 {}", text);
        return Result(kVerifyFailed, text);
    }
    if (computed != expectedHash) {
        const std::string text = "Exp:" + std::string(expectedHash) + ", Calc:" + computed;
        OMBREL_LOG('W', kLog, "{:02d} {:x}:281 {}", text);
        return Result(kVerifyFailed, text);
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:285 Hash:{}", expectedHash);
    return Result();
}

Result AgentUpgradeImpl::upgradeAgent(std::string_view requestedVersion, std::string_view link,
                                      uint32_t expectedSize, std::string_view expectedHash,
                                      std::string& output) const {
    // The version comes from the service and names the file: nothing else is touched until it
    // is known to be a plain version above the running one.
    if (!isPlainVersionText(requestedVersion)) {
        return Result(kInvalidVersion, "Invalid version " + std::string(requestedVersion));
    }
    if (!isNewerVersion(requestedVersion)) {
        Version wanted;
        Version own;
        (void)parseVersion(requestedVersion, wanted);  // both parse: checked above
        (void)parseVersion(getAgentVersion(), own);
        return Result(kNotNewer,
                      "Not newer: " + formatVersion(own) + " >= " + formatVersion(wanted));
    }

    PackageManager manager;
    Result detected = packages_.detectPackageManager(manager);
    if (!detected.ok()) {
        return detected;
    }

    const AgentPaths& paths = AgentPaths::instance();
    const std::string cache = paths.upgradeCacheDir();
    fs::perms rootBits = kDefaultCacheBits;
    const Result rootRead = FSUtils::getPermissions(paths.installRoot(), rootBits);
    if (!rootRead.ok()) {
        OMBREL_LOG('W', kPermissionsLog, "{:02d} {:x}:323 Permissions error {} {}", rootRead.code,
                   rootRead.message);
        rootBits = kDefaultCacheBits;
    }
    // The root's bits, less write for group and others: a package waiting to be installed must
    // not sit in a folder where anyone can swap it.
    FSUtils::DirectoryStep failedStep = FSUtils::DirectoryStep::kDone;
    const Result made = FSUtils::makePrivateDirectory(cache, rootBits, &failedStep);
    if (failedStep == FSUtils::DirectoryStep::kCreate) {
        const std::string text = "Path:" + cache + ", EC:" + made.message;
        OMBREL_LOG('E', kLog, "{:02d} {:x}:299 {}", text);
        return Result(kNoCache, text);
    }
    if (!made.ok()) {
        OMBREL_LOG('W', kPermissionsLog, "{:02d} {:x}:314 Permissions error {} {}", made.code,
                   made.message);
    }

    const std::string packageFile = cache + "/ombrel-agent_" + std::string(requestedVersion) +
                                    "_amd64." + packageExtension(manager.kind);
    Result downloaded = downloadAndVerify(link, packageFile, expectedSize, expectedHash);
    if (!downloaded.ok()) {
        return downloaded;
    }
    return packages_.installPackage(packageFile, manager, output);
}

}  // namespace Agent
