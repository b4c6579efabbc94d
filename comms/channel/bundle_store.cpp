/*
 * Keeps the channel's bundle files on disk. scanBundleDir lists a directory's finished ".dat"
 * files in name order, reading each item count from the name and deleting the files whose name
 * carries no valid count. retire disposes of a delivered file: it removes it, or, when the audit
 * setting read at the first retirement says so, renames it into the audit folder opened as the
 * agent's own. Only the newest kMaxAudited files moved in during this run stay there. auditSent_
 * and auditedNames_ are changed only through retire.
 */
#include "comms/channel/bundle_store.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/logging/log.h"
#include "shared/file_utils.h"
#include "shared/private_files.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

namespace fs = std::filesystem;

constexpr LogSite kLog{LogComponent::ServerComm, 0x159a9};
// Sent bundles are as private as those waiting: for root alone, whatever the root's mode.
constexpr fs::perms kAuditDirBits = fs::perms::owner_all;

}  // namespace

BundleStore::BundleStore(Places places, std::function<bool()> auditSetting)
    : places_(std::move(places)), auditSetting_(std::move(auditSetting)) {}

Result BundleStore::parseBundleFileName(const std::string& name, const std::string& directory,
                                        PendingBundle& out) {
    // stem() drops ".dat", and rfind takes the last underscore, so "a_b_12.dat" yields the count
    // text "12".
    const std::string stem = fs::path(name).stem().string();
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos) {
        return Result(kNoCount, "");
    }
    const std::string countText = stem.substr(underscore + 1);
    int count = 0;
    try {
        size_t used = 0;
        // stoi skips leading blanks and accepts a sign. Trailing text such as "12x" leaves used at
        // 2, not 3, and gives kNoCount. Text too large for int throws std::out_of_range and is
        // caught below.
        count = std::stoi(countText, &used);
        if (used != countText.size()) {
            return Result(kNoCount, "stoi");
        }
    } catch (const std::exception& error) {
        return Result(kNoCount, error.what());
    }
    // "-5" or "0" parse but fail here as kCountOutOfRange.
    if (count < kMinItems || count > kMaxItems) {
        return Result(kCountOutOfRange, "");
    }
    out.path = (fs::path(directory) / name).string();
    out.itemCount = static_cast<uint32_t>(count);
    // A file found on disk has no sequence number yet, even if `out` held one.
    out.seqnum.reset();
    return {};
}

std::vector<PendingBundle> BundleStore::scanBundleDir(const std::string& directory) {
    std::vector<PendingBundle> bundles;
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return bundles;
    }
    std::vector<std::string> names;
    // Iteration stops at the first error; the names gathered before it are still parsed.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".dat") {
            names.push_back(it->path().filename().string());
        }
    }
    if (error) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:134 {} {}", error.value(), error.message());
    }
    // The directory iterator gives no order, so sorting makes the result follow the names.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        PendingBundle bundle;
        const Result parsed = parseBundleFileName(name, directory, bundle);
        if (parsed.ok()) {
            bundles.push_back(std::move(bundle));
            continue;
        }
        OMBREL_LOG('W', kLog, "{:02d} {:x}:160 removing invalid file {} '{}'", name,
                   parsed.message);
        const std::string path = (fs::path(directory) / name).string();
        // A failed removal is only logged: the file stays on disk but is not returned.
        const std::string removeError = removeFile(path);
        if (!removeError.empty()) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:167 I/O error {} {}", removeError, path);
        }
    }
    return bundles;
}

std::string BundleStore::removeFile(const std::string& path) {
    std::error_code error;
    fs::remove(path, error);
    return error ? error.message() : std::string();
}

void BundleStore::settleAuditSetting() {
    if (!auditSent_) {
        // With no setting function, auditing is off. Once the value is set, later changes to the
        // setting are not seen in this run.
        auditSent_ = auditSetting_ ? auditSetting_() : false;
    }
}

void BundleStore::retire(const std::string& path) {
    settleAuditSetting();
    if (*auditSent_) {
        moveToAudit(path);
        return;
    }
    const std::string error = removeFile(path);
    if (!error.empty()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:1048 '{}' {}", error, path);
    }
}

Result BundleStore::openAuditDir(ScopedFd& directoryFd) const {
    FSUtils::PrivateDirectoryReport report;
    Result made = FSUtils::openPrivateDirectory(places_.anchor, places_.auditDir, kAuditDirBits,
                                                directoryFd, report);
    for (const std::string& entry : report.movedAside) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1012 not the agent's own, moved aside: {}",
                   escapeForLog(entry));
    }
    return made;
}

void BundleStore::restrictAuditDir() const {
    // A link in the folder's place counts: it is moved aside, not followed.
    if (FSUtils::pathOrLinkExists(places_.auditDir)) {
        // The open moves a planted entry aside; files are restricted only when a descriptor came
        // back.
        ScopedFd directoryFd;
        (void)openAuditDir(directoryFd);
        if (directoryFd) {
            (void)FSUtils::restrictFilesToOwner(directoryFd.get());
        }
    }
}

void BundleStore::moveToAudit(const std::string& path) {
    const fs::path directory = places_.auditDir;
    ScopedFd directoryFd;
    const Result made = openAuditDir(directoryFd);
    // Without a descriptor the file is left where it is, unlike a failed rename below, which
    // removes it.
    if (!directoryFd) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:1008 {} {}", directory.string(), made.message);
        return;
    }
    // A descriptor with a failed result is still used: the failure is logged and the move goes on.
    if (!made.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1021 {} {}", made.code, made.message);
    }
    const std::string name = fs::path(path).filename().string();
    const fs::path target = directory / name;
    // Into the folder just opened, whatever its path names by now.
    if (::renameat(AT_FDCWD, path.c_str(), directoryFd.get(), name.c_str()) != 0) {
        const int error = errno;
        OMBREL_LOG('E', kLog, "{:02d} {:x}:1033 {} {}", target.string(), errorText(error));
        const std::string removeError = removeFile(path);
        if (!removeError.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:1036 {} {}", path, removeError);
        }
        return;
    }
    // Only a file that was actually moved is counted for trimming.
    trimAuditDir(name, kMaxAudited);
}

void BundleStore::trimAuditDir(const std::string& name, size_t maximum) {
    auditedNames_.push_back(name);
    // With maximum 240, the 241st move removes the front name, so the deque never holds more than
    // 240 names.
    if (auditedNames_.size() <= maximum) {
        return;
    }
    // The oldest file is removed by its path, not through the folder's descriptor.
    const fs::path oldest = fs::path(places_.auditDir) / auditedNames_.front();
    auditedNames_.pop_front();
    const std::string removeError = removeFile(oldest.string());
    if (!removeError.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:981 {} '{}'", oldest.string(), removeError);
    }
}

}  // namespace Agent::Comms
