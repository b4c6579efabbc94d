#pragma once

// The login accounting record of wtmp and btmp as 64-bit Linux writes it (32-bit seconds and
// microseconds, little-endian), declared here rather than taken from <utmp.h> so that the layout
// read does not depend on the C library the agent is built with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/auth_event_data.h"

class ProcessInfoCache;

namespace Agent {

struct UtmpRecord {
    static constexpr size_t kSize = 384;
    // Types that stand for a login: INIT_PROCESS, LOGIN_PROCESS, USER_PROCESS.
    static constexpr int16_t kInitProcess = 5;
    static constexpr int16_t kLoginProcess = 6;
    static constexpr int16_t kUserProcess = 7;

    int16_t type = 0;
    int32_t pid = 0;
    std::string line;
    std::string user;
    std::string host;
    uint32_t seconds = 0;
    std::array<uint32_t, 4> address{};  // an IPv4 address is the first word
};

// Decodes one record; false when `bytes` is not exactly one record long.
[[nodiscard]] bool parseUtmpRecord(std::string_view bytes, UtmpRecord& out);

// Fills `out` from a record of a login type, with `success` as given (wtmp true, btmp false) and
// the process facts of the record's pid from `processes` (see attachLoggedProcess: a process
// created after the record is not the one it names, -1 is no pid); false, leaving `out` alone,
// for any other type.
[[nodiscard]] bool fillAuthEvent(const UtmpRecord& record, bool success,
                                 const ProcessInfoCache& processes, abschema::AuthEventData& out);

// Whether a filled record is worth reporting: it names a remote host, or a user other than the
// "LOGIN" placeholder of a terminal waiting for a login.
[[nodiscard]] bool isReportableLogin(const abschema::AuthEventData& record);

}  // namespace Agent
