#include "capture/publisher/capture_driver_open.h"

#include <array>
#include <exception>
#include <mutex>

#include <driver/driver_config.h>
#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/driver/linux_driver_controls.h"
#include "capture/publisher/sinsp_private_data.h"
#include "core/logging/log.h"
#include "pipeline/exec_history.h"
#include "shared/file_utils.h"

namespace falco {

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Capture, 0x32fa8};

// The library's state calls, fetched once per process; a failed fetch is tried again next time.
// Threads: any (the open step on the event loop, tier changes on the configuration's thread).
class StateCalls {
public:
    [[nodiscard]] bool get(std::array<uint8_t, PPM_SC_MAX>& out) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!fetched_) {
            fetched_ = scap_get_modifies_state_ppm_sc(calls_.data()) == SCAP_SUCCESS;
        }
        if (fetched_) {
            out = calls_;
        }
        return fetched_;
    }

private:
    std::mutex lock_;  // guards the one-time fetch of calls_
    bool fetched_ = false;
    std::array<uint8_t, PPM_SC_MAX> calls_{};
};

StateCalls& stateCalls() {
    static StateCalls calls;
    return calls;
}

}  // namespace

std::string kernelModuleDevicePath() { return std::string("/dev/") + DRIVER_DEVICE_NAME + "0"; }

void syscallsForEvents(const std::set<int>& eventTypes, bool forRemoval, bool withStateCalls,
                       std::set<uint32_t>& out) {
    out.clear();
    if (forRemoval && withStateCalls) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:286 ");  // removal never takes the state calls
        return;
    }
    std::array<uint8_t, PPM_SC_MAX> state{};
    if (!stateCalls().get(state)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:298 ");  // the state calls are unknown
        if (!forRemoval) {
            for (uint32_t code = 0; code < PPM_SC_MAX; ++code) {
                out.insert(code);
            }
        }
        return;
    }
    std::array<uint8_t, PPM_EVENT_MAX> events{};
    for (const int type : eventTypes) {
        if (type >= 0 && type < PPM_EVENT_MAX) {
            events[static_cast<std::size_t>(type)] = 1;
        }
    }
    std::array<uint8_t, PPM_SC_MAX> produced{};
    scap_get_ppm_sc_from_events(events.data(), produced.data());
    for (uint32_t code = 0; code < PPM_SC_MAX; ++code) {
        if (state[code] != 0 ? withStateCalls : produced[code] != 0) {
            out.insert(code);
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:341 {}", out.size());  // system calls wanted
}

void SinspEventPublisher::openDriver() {
    SinspPrivateData& p = *priv;
    LinuxDriverControls& controls = *p.setup.driverControls;
    unsigned pauseSeconds = kFirstOpenPauseSeconds;
    while (!p.stopRequest.get()) {
        if (FSUtils::pathExists(p.setup.kernelModuleDevice) || controls.isModernBpfRequested()) {
            try {
                for (const int type : p.wantedEvents) {
                    OMBREL_LOG('D', kLog, "{:02d} {:x}:383 {}: {}", type,
                               scap_get_event_info_table()[type].name);
                }
                std::set<uint32_t> codes;
                syscallsForEvents(p.wantedEvents, false, true, codes);
                libsinsp::events::set<ppm_sc_code> syscalls;
                for (const uint32_t code : codes) {
                    syscalls.insert(static_cast<ppm_sc_code>(code));
                }
                if (Agent::shouldLog('D', static_cast<unsigned>(kLog.component))) {
                    for (const std::string& name : libsinsp::events::sc_set_to_sc_names(syscalls)) {
                        OMBREL_LOG('D', kLog, "{:02d} {:x}:391 {}", name);  // system call
                    }
                }

                // The mounts listed before the driver opens lived before every exec it reports.
                ExecHistoryRelay::instance().captureOpening();
                // Whether this attempt opened the probe decides the kernel-module open, not a
                // marker: one left by an earlier run (or an earlier attempt) opened nothing now.
                bool opened = false;
                if (controls.isModernBpfSupported()) {
                    OMBREL_LOG('I', kLog, "{:02d} {:x}:400 falco-ebpf supported");
                    if (controls.isModernBpfRequested()) {
                        OMBREL_LOG('I', kLog, "{:02d} {:x}:403 falco-ebpf chosen by user");
                        if (p.setup.openModernBpf) {
                            p.setup.openModernBpf(*p.inspector, kDriverBufferBytes,
                                                  kModernBpfCpusPerBuffer,
                                                  kModernBpfOnlineCpusOnly, codes);
                        } else {
                            p.inspector->open_modern_bpf(kDriverBufferBytes,
                                                         kModernBpfCpusPerBuffer,
                                                         kModernBpfOnlineCpusOnly, syscalls);
                        }
                        opened = true;
                        controls.markModernBpfLoaded();
                        OMBREL_LOG('I', kLog, "{:02d} {:x}:406 using Falco ebpf probe");
                    }
                }
                if (!opened) {
                    if (p.setup.openKernelModule) {
                        p.setup.openKernelModule(*p.inspector, kDriverBufferBytes, codes);
                    } else {
                        p.inspector->open_kmod(kDriverBufferBytes, syscalls);
                    }
                    OMBREL_LOG('I', kLog, "{:02d} {:x}:414 using Falco kmod");
                }
                p.inspector->start_capture();
                p.markCaptureOpen();
                OMBREL_LOG('I', kLog, "{:02d} {:x}:419 driver open success");
                return;
            } catch (const std::exception& e) {
                // sinsp_exception and whatever else the library lets through: a failed attempt,
                // never the end of the agent.
                OMBREL_LOG('E', kLog, "{:02d} {:x}:424 {}", e.what());  // the open failed
                p.resetInspector();
            } catch (...) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:424 {}", "unknown failure");  // the open failed
                p.resetInspector();
            }
        }
        OMBREL_LOG('W', kLog, "{:02d} {:x}:430 {}", pauseSeconds);  // seconds to wait
        for (unsigned second = 0; second < pauseSeconds; ++second) {
            if (!pause(p.setup.pauseSecond)) {
                return;
            }
        }
        if (pauseSeconds <= kLongestDoubledPauseSeconds) {
            pauseSeconds *= 2;
        }
    }
}

}  // namespace falco
