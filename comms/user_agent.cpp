/*
 * Builds the User-Agent text and holds one process-wide copy. buildUserAgent reads uname and
 * os-release, and formatUserAgent joins whatever facts are present, e.g. "agent/<version>
 * (linux;x86_64)" when os-release is unreadable. The global copy is set once at start-up and read
 * by each client behind a mutex.
 */
#include "comms/user_agent.h"

#include <mutex>

#include "core/version/version_utils.h"

namespace Agent {

std::string buildUserAgent(std::string_view productToken) {
    return formatUserAgent(productToken, readUname(), readOsRelease("/etc/os-release"));
}

std::string formatUserAgent(std::string_view productToken, const std::optional<UnameInfo>& uname,
                            const std::optional<OsReleaseInfo>& osRelease) {
    std::string text(productToken);
    text.append("/").append(getAgentVersion()).append(" (linux");
    if (uname) {
        text.append(";").append(uname->machine);
    }
    if (osRelease) {
        text.append(";").append(osRelease->prettyName);
    }
    text.append(")");
    return text;
}

}  // namespace Agent

namespace Agent::Comms {

namespace {

// The mutex lets a reader on any thread see a whole string; readers get a copy, not a reference.
std::mutex gUserAgentMutex;  // guards gUserAgent
std::string gUserAgent;

}  // namespace

void setProcessUserAgent(const std::string& text) {
    std::lock_guard<std::mutex> lock(gUserAgentMutex);
    gUserAgent = text;
}

std::string processUserAgent() {
    std::lock_guard<std::mutex> lock(gUserAgentMutex);
    return gUserAgent;
}

}  // namespace Agent::Comms
