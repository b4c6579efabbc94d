#pragma once

// The HTTP CONNECT proxy that both clients use: wanted only while the marker file
// <root>/etc/proxy_enabled exists; its URL comes from https_proxy, else http_proxy. Both clients
// log the same three facts about it, each under its own line numbers.
// Threads: any; nothing is kept between calls.

#include <string>

#include "comms/url/url_parts.h"
#include "core/logging/log.h"
#include "shared/result.h"

class AgentPaths;

namespace Agent::Comms {

struct ProxySetting {
    bool wanted = false;  // the marker file exists
    std::string url;      // empty when not wanted, or when both variables are unset or empty
};

// The lines a client logs about its proxy (all under the site's component and source id).
struct ProxyLogLines {
    LogSite site;
    int chosen;   // debug: the proxy URL with its password masked
    int empty;    // error "Proxy config is empty. Ignoring": marker present, no URL
    int invalid;  // error "Invalid URL in proxy env variable"
};

// Reads the marker's existence and the environment afresh and logs the choice.
ProxySetting readProxySetting(const AgentPaths& paths, const ProxyLogLines& lines);

// Splits the chosen proxy URL into `out`; on failure logs the `invalid` line and returns the
// splitter's result.
[[nodiscard]] Result splitProxyUrl(const ProxySetting& setting, const ProxyLogLines& lines,
                                   UrlParts& out);

}  // namespace Agent::Comms
