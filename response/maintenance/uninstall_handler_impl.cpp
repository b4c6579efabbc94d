/*
 * Passes the registration service's uninstall order on as the updater's signal file and logs the
 * outcome, with the reason escaped for the log.
 */
#include "response/maintenance/uninstall_handler_impl.h"

#include "core/logging/log.h"
#include "response/maintenance/uninstall_signal.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Core, 0xb359};

}  // namespace

void UninstallHandlerImpl::uninstall(std::string_view reason) {
    const Result signalled = Agent::signalUninstall(reason);
    if (!signalled.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:198 Err: {}, Reason: {}",
                   Agent::escapeForLog(signalled.message), Agent::escapeForLog(reason));
        // No retry: a failed order is only logged.
        return;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:194 Reason: {}", Agent::escapeForLog(reason));
}
