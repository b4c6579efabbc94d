/*
 * Picks a CONNECT proxy per call and splits its URL. readProxySetting tests the marker file and
 * then the environment, logging what it found; splitProxyUrl parses the chosen URL with parseUrl
 * and logs a parse failure. Callers split only when url is non-empty, as setupConnection does,
 * since wanted can be true with an empty url.
 */
#include "comms/url/proxy_setting.h"

#include "core/paths/agent_paths.h"
#include "core/text/credential_text.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

ProxySetting readProxySetting(const AgentPaths& paths, const ProxyLogLines& lines) {
    ProxySetting setting;
    // An error while testing for the marker counts as its absence.
    setting.wanted = FSUtils::pathExists(paths.proxyEnabledFile());
    if (!setting.wanted) {
        return setting;
    }
    // https_proxy wins; http_proxy is consulted only when it is unset or empty.
    setting.url = getEnv("https_proxy");
    if (setting.url.empty()) {
        setting.url = getEnv("http_proxy");
    }
    if (setting.url.empty()) {
        // wanted stays true here, but callers test url, so the connection goes direct.
        OMBREL_LOG('E', lines.site, "{:02d} {:x}:{} Proxy config is empty. Ignoring", lines.empty);
    } else {
        OMBREL_LOG('D', lines.site, "{:02d} {:x}:{} {}", lines.chosen,
                   escapeForLog(maskUrlCredentials(setting.url)));
    }
    return setting;
}

Result splitProxyUrl(const ProxySetting& setting, const ProxyLogLines& lines, UrlParts& out) {
    const Result parsed = parseUrl(setting.url, out);
    if (!parsed.ok()) {
        OMBREL_LOG('E', lines.site, "{:02d} {:x}:{} Invalid URL in proxy env variable",
                   lines.invalid);
    }
    return parsed;
}

}  // namespace Agent::Comms
