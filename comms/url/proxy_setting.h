#pragma once

// The HTTP CONNECT proxy that both clients use: wanted only while the marker file
// <root>/etc/proxy_enabled exists; its URL comes from https_proxy, else http_proxy.

#include <string>

namespace Agent::Comms {

struct ProxySetting {
    bool wanted = false;  // the marker file exists
    std::string url;      // empty when not wanted, or when both variables are unset or empty
};

// Reads the marker file's existence and the environment afresh on every call.
ProxySetting proxySettingFromEnvironment();

}  // namespace Agent::Comms
