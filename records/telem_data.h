#pragma once

#include <cstdint>

// Internal event records. Each record class answers its telemetry kind number and its own typed
// down-cast; every other down-cast returns null, so a consumer reaches the concrete record
// without a run-time type query.
namespace abschema {

class FileEventData;
class ProcessEventData;
class AuthEventData;
class PtraceEventData;
class VolumeEventData;
class NetSniffEventData;
class IsolationStatusEventData;
class UpgradeStatusEventData;
class FileUploadStatusEventData;
class NetflowReportData;

class TelemData {
public:
    // The record's telem.AgentMessages.Type number.
    virtual int32_t getType() const = 0;

    virtual FileEventData* asFileEvent() { return nullptr; }
    virtual ProcessEventData* asProcessEvent() { return nullptr; }
    virtual AuthEventData* asAuthEvent() { return nullptr; }
    virtual PtraceEventData* asPtraceEvent() { return nullptr; }
    virtual VolumeEventData* asVolumeEvent() { return nullptr; }
    virtual NetSniffEventData* asNetSniffEvent() { return nullptr; }
    virtual IsolationStatusEventData* asIsolationStatusEvent() { return nullptr; }
    virtual UpgradeStatusEventData* asUpgradeStatusEvent() { return nullptr; }
    virtual FileUploadStatusEventData* asFileUploadStatusEvent() { return nullptr; }
    virtual NetflowReportData* asNetflowReport() { return nullptr; }

    virtual ~TelemData() = default;

protected:
    TelemData() = default;
    TelemData(const TelemData&) = default;
    TelemData& operator=(const TelemData&) = default;
};

}  // namespace abschema
