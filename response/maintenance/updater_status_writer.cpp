/*
 * Writes the updater's status records, trims old record files, and reads and removes the uninstall
 * signal that signalUninstall leaves. A record is written whole under a name carrying its
 * timestamp, then renamed to the unsent file that readUpdaterStatus takes apart.
 */
#include "response/maintenance/updater_status_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace fs = std::filesystem;

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Upgrade, 0x5128};

constexpr size_t kMaxSignalBytes = 32768;
// Records above this count are removed by pruneUpdaterStatusFiles, lowest names first.
constexpr size_t kMaxRecordFiles = 100;
constexpr std::string_view kRecordPrefix = "updaterstatus";
constexpr const char* kUninstallSignalName = ".uninstall_signalled";

// Whole seconds since the epoch, rounded down (also before 1970).
int64_t wholeSeconds(int64_t nanoseconds) {
    // Division truncates toward zero; e.g. minus one and a half seconds gives -1 and a negative
    // remainder, so -2.
    int64_t seconds = nanoseconds / kNsPerSecond;
    if (nanoseconds % kNsPerSecond < 0) {
        --seconds;
    }
    return seconds;
}

}  // namespace

std::string writeUpdaterStatus(std::string_view requestedVersion, const Result& outcome,
                               std::string_view upgradeLog, const Clock& clock) {
    // The same seconds go into the record and the file name.
    const std::string timestamp = std::to_string(wholeSeconds(clock.realtimeNs()));
    std::string record;
    record.append("timestamp=").append(timestamp).append("\n");
    // statusLineValue keeps each value on its own line, and base64 does the same for the
    // multi-line log.
    record.append("requested_version=").append(statusLineValue(requestedVersion)).append("\n");
    record.append("status=").append(std::to_string(outcome.code)).append("\n");
    record.append("error=").append(statusLineValue(outcome.message)).append("\n");
    record.append("upgrade_log=").append(base64Encode(upgradeLog)).append("\n");

    const AgentPaths& paths = AgentPaths::instance();
    const std::string path = paths.updaterStatusFile() + "_" + timestamp;
    const Result written = writeStatusFile(path, record);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:524 err: {} {}", written.code, written.message);
        // An empty string tells the caller nothing was written; no rename is tried.
        return {};
    }
    // The daemon reads the unsent file periodically; a rename shows it the whole record or the
    // previous one, never a part.
    if (std::rename(path.c_str(), paths.updaterStatusUnsentFile().c_str()) != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:533 err: {}", errorText(errno));
    }
    // A failed rename is only logged; the path is still returned.
    return path;
}

std::string writeUpdaterStatus(std::string_view requestedVersion, const Result& outcome,
                               std::string_view upgradeLog) {
    return writeUpdaterStatus(requestedVersion, outcome, upgradeLog, Clock::system());
}

void pruneUpdaterStatusFiles() {
    std::error_code ec;
    fs::directory_iterator it(AgentPaths::instance().statusDir(), ec);
    if (ec) {
        return;
    }
    std::vector<fs::path> records;
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        std::error_code typeError;
        // Only regular files whose name begins with the prefix count; an entry whose type cannot
        // be read is skipped.
        if (startsWith(entry.filename().string(), kRecordPrefix) &&
            fs::is_regular_file(entry, typeError)) {
            records.push_back(entry);
        }
        it.increment(ec);
        if (ec) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:547 {}:{}", ec.value(), ec.message());
            break;
        }
    }
    if (records.size() <= kMaxRecordFiles) {
        return;
    }
    // Names sort as text, so the first entries are the ones removed: with 103 records, the three
    // lowest names go.
    std::sort(records.begin(), records.end());
    const size_t surplus = records.size() - kMaxRecordFiles;
    for (size_t i = 0; i < surplus; ++i) {
        const std::string path = records[i].string();
        std::error_code removeError;
        // remove reports false when nothing was there to delete, which is logged like an error.
        if (!fs::remove(records[i], removeError) || removeError) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:571 {} {}:{}", path, removeError.value(),
                       removeError.message());
        }
        OMBREL_LOG('I', kLog, "{:02d} {:x}:578 {}", path);
    }
}

bool readUninstallSignal(std::string& reason) {
    const fs::path path = fs::path(AgentPaths::instance().statusDir()) / kUninstallSignalName;
    std::error_code ec;
    // An error while checking counts as no signal.
    if (!fs::exists(path, ec) || ec) {
        return false;
    }
    std::map<std::string, std::string> values;
    const Result read = FSUtils::readKeyValueFile(path.string(), kMaxSignalBytes, values);
    // Removed whatever it held: an unreadable signal is not tried again.
    std::error_code removeError;
    fs::remove(path, removeError);
    if (removeError) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:777 {}", removeError.message());
    }
    if (!read.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:782 {}", read.message);
        return false;
    }
    const auto found = values.find("reason");
    // A readable file without a reason key still counts as an order, with reason "unknown".
    reason = found == values.end() ? "unknown" : found->second;
    return true;
}

}  // namespace Agent
