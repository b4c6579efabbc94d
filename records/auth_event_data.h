#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// A login, a failed login, or a use of sudo.
class AuthEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kAuth;

    int32_t getType() const override { return kType; }
    AuthEventData* asAuthEvent() override { return this; }

    uint64_t timestampNs = 0;
    int64_t pid = 0;
    uint64_t processKey = 0;  // 0 when the process cache has no entry
    uint64_t processCreateTime = 0;
    bool success = false;
    std::string username;
    std::string hostname;
    bool isIpv6 = false;
    std::array<uint32_t, 4> address{};  // 16 bytes as stored; an IPv4 address is the first word
    std::string terminal;
    std::string program;
};

}  // namespace abschema
