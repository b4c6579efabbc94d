#include "core/status/status_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/private_files.h"
#include "shared/replace_file.h"
#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

namespace fs = std::filesystem;

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Core, 0x7d03};
constexpr mode_t kStatusFileMode = 0640;
// When the root's bits cannot be read.
constexpr fs::perms kDefaultStatusDirBits = static_cast<fs::perms>(0750);
constexpr size_t kMaxStatusFileBytes = 32768;
constexpr const char* kDomainKey = "domain_name";
constexpr const char* kAddressKey = "ipv4_address_list";

// "# Status event written on "Thu Dec  4 09:05:17 2025 GMT"" and a line feed: the C locale's %c
// in UTC, built by hand so that no locale setting can change it.
std::string statusHeader(std::time_t now) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer),
                  "# Status event written on \"%s %s %2d %02d:%02d:%02d %d GMT\"\n",
                  kDays[utc.tm_wday % 7], kMonths[utc.tm_mon % 12], utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec, utc.tm_year + 1900);
    return buffer;
}

// A reader sees either the old file or the whole new one.
Result fromOutcome(const FSUtils::ReplaceFileOutcome& written, const fs::path& target) {
    if (written.failedStep == FSUtils::ReplaceFileOutcome::kWrite) {
        return Result(-1, "Write Error: " + std::generic_category().message(written.error));
    }
    if (!written.ok()) {
        return Result(-1, "Create Error: " + target.string());
    }
    return Result();
}

const StatusFiles& agentStatusFiles() {
    static const StatusFiles files(AgentPaths::instance(), Clock::system());
    return files;
}

}  // namespace

StatusFiles::StatusFiles(const AgentPaths& paths, const Clock& clock)
    : paths_(paths), clock_(clock) {}

fs::path StatusFiles::pathOf(std::string_view name) const {
    // An absolute name replaces the directory.
    return fs::path(paths_.statusDir()) / fs::path(name);
}

Result StatusFiles::write(std::string_view name, std::string_view content) const {
    const fs::path statusDir = paths_.statusDir();

    // The folder follows the root's bits, so that whoever the root lets read it still can; but a
    // root open to writing by others must not make the status folder so.
    fs::perms bits{};
    if (!FSUtils::getPermissions(paths_.installRoot(), bits).ok()) {
        bits = kDefaultStatusDirBits;
    }
    // The folder is opened from the root without following links and written through its
    // descriptor: a status folder planted by someone who may write the root is moved aside.
    Agent::ScopedFd directoryFd;
    FSUtils::PrivateDirectoryReport report;
    const Result made = FSUtils::openPrivateDirectory(paths_.installRootPath(), statusDir, bits,
                                                      directoryFd, report);
    for (const std::string& entry : report.movedAside) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:61 not the agent's own, moved aside: {}",
                   escapeForLog(entry));
    }
    if (report.failedStep == FSUtils::DirectoryStep::kCreate) {
        return Result(-1, made.message);
    }
    // Wrong bits on the directory do not keep the state from being recorded: the write goes on.

    try {
        const fs::path target = pathOf(name);
        // The header shows the whole second of writing.
        const std::time_t now = static_cast<std::time_t>(clock_.realtimeNs() / kNsPerSecond);
        std::string bytes = statusHeader(now);
        bytes.append(content);
        if (target.parent_path().lexically_normal() == statusDir.lexically_normal()) {
            return fromOutcome(
                FSUtils::replaceFileAt(directoryFd.get(), statusDir.string(),
                                       target.filename().string(), bytes, kStatusFileMode),
                target);
        }
        return fromOutcome(FSUtils::replaceFile(target.string(), bytes, kStatusFileMode), target);
    } catch (const std::exception& e) {
        return Result(-1, std::string("Write Error: ") + e.what());
    }
}

Result StatusFiles::writeResolvedAddresses(std::string_view name, std::string_view hostName,
                                           std::string_view addresses) const {
    std::string content;
    content.append(kDomainKey).append("=").append(hostName).append("\n");
    content.append(kAddressKey).append("=").append(addresses).append("\n");
    return write(name, content);
}

Result StatusFiles::readResolvedAddresses(std::string_view name, std::string& hostName,
                                          std::string& addresses) const {
    const fs::path path = pathOf(name);
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec) {
        return Result(-1, ec.message());
    }
    if (!present) {
        // The query itself reported no error, so the text is that of error number 0.
        return Result(-1, std::generic_category().message(0));
    }

    std::map<std::string, std::string> values;
    Result read = FSUtils::readKeyValueFile(path.string(), kMaxStatusFileBytes, values);
    if (!read.ok()) {
        return read;
    }
    const auto host = values.find(kDomainKey);
    if (host == values.end()) {
        return Result(-1, std::string("missing ") + kDomainKey);
    }
    hostName = host->second;
    const auto list = values.find(kAddressKey);
    if (list == values.end()) {
        return Result(-1, std::string("missing ") + kAddressKey);
    }
    addresses = list->second;
    return Result();
}

Result writeStatusFile(std::string_view name, std::string_view content) {
    return agentStatusFiles().write(name, content);
}

Result writeResolvedAddresses(std::string_view name, std::string_view hostName,
                              std::string_view addresses) {
    return agentStatusFiles().writeResolvedAddresses(name, hostName, addresses);
}

Result readResolvedAddresses(std::string_view name, std::string& hostName, std::string& addresses) {
    return agentStatusFiles().readResolvedAddresses(name, hostName, addresses);
}

std::string statusLineValue(std::string_view value) {
    std::string line(value);
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\0') {
            c = ' ';
        }
    }
    return line;
}

}  // namespace Agent
