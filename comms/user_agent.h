#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/host/platform_facts.h"

namespace Agent {

// The HTTP User-Agent text: the product token, "/", the agent version, " (linux", then ";" and the
// uname machine when uname works, then ";" and the os-release PRETTY_NAME when /etc/os-release
// reads, then ")". Reads the facts afresh on every call.
std::string buildUserAgent(std::string_view productToken);

// The same text from facts the caller read.
std::string formatUserAgent(std::string_view productToken, const std::optional<UnameInfo>& uname,
                            const std::optional<OsReleaseInfo>& osRelease);

}  // namespace Agent

namespace Agent::Comms {

// The one User-Agent text of the process, which every HTTPS request and every new WebSocket
// channel carry (left out while empty). Start-up sets it before the clients are used; any thread
// may read it.
void setProcessUserAgent(const std::string& text);
std::string processUserAgent();

}  // namespace Agent::Comms
