#include "comms/url/proxy_setting.h"

#include <sys/stat.h>

#include "core/text/credential_text.h"
#include "core/paths/agent_paths.h"

namespace Agent::Comms {

ProxySetting proxySettingFromEnvironment() {
    ProxySetting setting;
    struct stat status {};
    // An error while testing for the marker counts as its absence.
    setting.wanted = ::stat(AgentPaths::instance().proxyEnabledFile().c_str(), &status) == 0;
    if (!setting.wanted) {
        return setting;
    }
    setting.url = getEnv("https_proxy");
    if (setting.url.empty()) {
        setting.url = getEnv("http_proxy");
    }
    return setting;
}

}  // namespace Agent::Comms
