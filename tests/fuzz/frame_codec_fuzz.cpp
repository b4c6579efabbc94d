// libFuzzer target: any bytes as a frame received on the channel. Only the kinds of command that
// the agent takes may come out of a frame that passes the checks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "comms/channel/frame_codec.h"
#include "records/wire_kinds.h"
#include "tests/fuzz/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> frame(data, data + size);
    const std::optional<Agent::Comms::ServerCommand> command =
        Agent::Comms::parseServerFrame(frame);
    if (command) {
        using Kind = Wire::ServerMessageKind;
        const Kind type = command->type;
        check(type == Kind::kBundleAck || type == Kind::kReconnect || type == Kind::kIsolate ||
              type == Kind::kDeIsolate || type == Kind::kFetchRequest);
    }
    return 0;
}
