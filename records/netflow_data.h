#pragma once

#include <cstdint>
#include <string>

#include "records/flow_key.h"

namespace abschema {

// One network flow: counters kept by the flow cache and the bookkeeping of the flow reporter.
// Times are ns since the epoch. Always held through std::shared_ptr.
//
// The flow cache keeps updating a live flow on the capture thread while the bundler thread encodes
// the report records; a record should therefore hold copies taken at report time, not live flows.
struct NetflowData {
    FlowKey key;
    uint64_t createTime = 0;
    uint64_t startTime = 0;  // TCP connect or accept; 0 if none was seen
    uint64_t endTime = 0;    // TCP close or shutdown; 0 if none was seen
    uint64_t lastActivity = 0;
    uint64_t processKey = 0;
    uint64_t processCreateTime = 0;
    std::string exePath;
    uint64_t rxEvents = 0;
    uint64_t txEvents = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    std::string dnsName;  // host name of dstAddr
    std::string srcText;
    std::string dstText;

    // Flow reporter's state.
    uint8_t startFlag = 0;  // this report is the first to carry the TCP start
    uint8_t startReported = 0;
    uint8_t endReported = 0;
    uint8_t reported = 0;
    uint64_t lastReportTime = 0;
    uint64_t expiredAt = 0;  // collect time at which the flow was found idle; 0 while live
    uint64_t deltaRxEvents = 0;
    uint64_t deltaTxEvents = 0;
    uint64_t deltaRxBytes = 0;
    uint64_t deltaTxBytes = 0;
    uint64_t lastRxEvents = 0;
    uint64_t lastTxEvents = 0;
    uint64_t lastRxBytes = 0;
    uint64_t lastTxBytes = 0;
    uint64_t flowId = 0;
    uint64_t coalescedCount = 0;  // aggregate flows: 1 + flows merged; else 0
};

}  // namespace abschema
