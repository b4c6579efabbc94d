#pragma once

#include <string>
#include <string_view>

namespace Agent {

// The service's reason as the isolation notices show it: up to its first NUL byte, without
// control bytes (C0, DEL, and C1 encoded in UTF-8), so that it can neither move a terminal's
// cursor, change its settings nor start a line of its own.
std::string noticeText(std::string_view reason);

}  // namespace Agent
