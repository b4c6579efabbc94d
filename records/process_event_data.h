#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/process_data.h"
#include "records/technique_tag.h"
#include "records/telem_data.h"
#include "records/wire_kinds.h"

namespace abschema {

// One of the standard descriptors 0, 1, 2 of an executed process.
struct ProcessFdData {
    uint32_t fd = 0;
    char typeChar = 0;  // the capture library's fd type letter; 'T' terminal, 'N' /dev/null, 0 none
    std::string path;   // only for descriptors that are neither a terminal nor /dev/null
    uint8_t isWrite = 0;
    uint8_t isAppend = 0;
};

// A process that ran when capture started, has executed a new program, or has ended.
class ProcessEventData final : public TelemData {
public:
    static constexpr int32_t kType = Wire::RecordKind::kProcess;

    // telem.ProcessEventFlags bits
    static constexpr uint32_t kFork = 1;
    static constexpr uint32_t kExec = 2;
    static constexpr uint32_t kExit = 4;
    static constexpr uint32_t kCreate = 8;
    // The low four bits name the event; the bits above qualify it (how a program was started).
    static constexpr uint32_t kEventKindMask = 0xf;

    ProcessEventData() = default;
    ProcessEventData(const ProcessEventData&) = default;
    ProcessEventData& operator=(const ProcessEventData&) = default;

    int32_t getType() const override { return kType; }

    // Fork, exec, exit or create (one of the four flags above), without its qualifiers.
    uint32_t eventKind() const { return eventFlags & kEventKindMask; }
    bool isExit() const { return eventKind() == kExit; }
    ProcessEventData* asProcessEvent() override { return this; }

    uint64_t eventTime = 0;  // ns since the epoch
    uint32_t eventFlags = 0;
    ProcessData target;
    ProcessData parent;
    std::vector<std::string> args;  // argv[0] as the capture library records it, then the arguments
    std::vector<std::string> env;   // "NAME=value" entries with a kept prefix; exec records only
    int32_t exitCode = 0;
    uint8_t isExistingProcess = 0;
    uint8_t isAdmin = 0;
    uint8_t isElevated = 0;
    std::string cwd;
    std::vector<ProcessFdData> fds;
    uint8_t hasTty = 0;
    uint32_t tty = 0;
    uint64_t processChain = 0;
    std::vector<TechniqueTag> techniques;
    double entropy =
        0.0;  // sum of p*log2(p) over the byte frequencies: 0 or negative; 0 = not computed
};

}  // namespace abschema
