#include "response/maintenance/updater_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"
#include "shared/clock.h"

namespace Agent {

namespace {

constexpr size_t kMaxStatusBytes = 32768;

Result systemFailure(int error) { return Result(-6, Agent::errorText(error)); }

const std::string* findValue(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

}  // namespace

Result readUpdaterStatus(std::shared_ptr<abschema::UpgradeStatusEventData> record) {
    const std::string path = AgentPaths::instance().updaterStatusUnsentFile();

    // The file is moved aside before it is read, so that a status the updater renames into place
    // meanwhile waits for the next read instead of being deleted unread. A file still aside was
    // left by a crash between the move and the delete: it is read first, the newer one next time.
    const std::string readingPath = path + ".reading";
    struct stat info {};
    if (::stat(readingPath.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return systemFailure(errno);
        }
        if (::rename(path.c_str(), readingPath.c_str()) != 0) {
            return errno == ENOENT ? Result(-7, "") : systemFailure(errno);
        }
    }

    std::map<std::string, std::string> values;
    const Result read = FSUtils::readKeyValueFile(readingPath, kMaxStatusBytes, values);
    if (::unlink(readingPath.c_str()) != 0) {
        return systemFailure(errno);
    }
    if (read.code != 0) {
        return Result(-10, read.message);
    }

    const std::string* requestedVersion = findValue(values, "requested_version");
    if (requestedVersion == nullptr) {
        return Result(-10, "requested_version");
    }
    record->requestedVersion = *requestedVersion;
    if (const std::string* error = findValue(values, "error")) {
        record->errorText = *error;
    }
    if (const std::string* log = findValue(values, "upgrade_log")) {
        record->upgradeLog = *log;
    }

    const std::string* timestamp = findValue(values, "timestamp");
    if (timestamp == nullptr) {
        return Result(-10, "timestamp");
    }
    const std::string* status = findValue(values, "status");
    if (status == nullptr) {
        return Result(-10, "status");
    }

    // The updater writes seconds; the record carries nanoseconds like every other event time.
    try {
        const long long seconds = std::stoll(*timestamp);
        constexpr auto kNsPerSecondUnsigned = static_cast<uint64_t>(kNsPerSecond);
        // A time before 1970 is no time the updater writes, and has no place in an unsigned
        // event time: refused as out of range, like one too large.
        if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT64_MAX / kNsPerSecondUnsigned) {
            return Result(-9, "stol");
        }
        record->eventTime = static_cast<uint64_t>(seconds) * kNsPerSecondUnsigned;
    } catch (const std::invalid_argument&) {
        return Result(-8, "stol");
    } catch (const std::out_of_range&) {
        return Result(-9, "stol");
    }

    int32_t statusCode = 0;
    try {
        statusCode = std::stoi(*status);
    } catch (const std::invalid_argument&) {
        return Result(-8, "stoi");
    } catch (const std::out_of_range&) {
        return Result(-9, "stoi");
    }
    record->statusCode = statusCode < 0 ? 2 : statusCode;
    return Result();
}

}  // namespace Agent
