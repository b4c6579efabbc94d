#pragma once

#include "capture/network/evt_wrap.h"

// The capture library's objects; only the .cpp file needs their definitions.
class sinsp_evt;
class sinsp_fdinfo;
class sinsp_threadinfo;

namespace falco {

// An EvtWrap over one event of the capture library, built on the stack for one flow-cache call.
// The pointers are not owned and must all be set.
class EvtWrapImpl final : public EvtWrap {
public:
    EvtWrapImpl(sinsp_evt& event, const sinsp_fdinfo& fd, const sinsp_threadinfo& thread)
        : event_(event), fd_(fd), thread_(thread) {}

    abschema::FlowKey getSocketTuple() const override;
    uint64_t getTimestamp() const override;
    int64_t getPid() const override;
    uint64_t getProcessKey() const override;
    uint64_t getProcessCreateTime() const override;
    std::string getExePath() const override;

private:
    sinsp_evt& event_;
    const sinsp_fdinfo& fd_;
    const sinsp_threadinfo& thread_;
};

}  // namespace falco
