#pragma once

#include <string>
#include <string_view>

namespace Agent {

// The HTTP User-Agent text: the product token, "/", the agent version and the platform facts.
std::string buildUserAgent(std::string_view productToken);

}  // namespace Agent
