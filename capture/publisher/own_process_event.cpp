/*
 * Tells whether an event's already-known thread belongs to the agent's own process, whose id is
 * read once, at the first call.
 */
#include "capture/publisher/own_process_event.h"

#include <unistd.h>

#include <cstdint>

#include <libsinsp/sinsp.h>

namespace falco {

bool isOwnProcessEvent(sinsp_evt* event) {
    static const int32_t ownPid = static_cast<int32_t>(getpid());
    if (event == nullptr) {
        return false;
    }
    const sinsp_threadinfo* thread = event->get_thread_info(false);
    return thread != nullptr && static_cast<int32_t>(thread->m_pid) == ownPid;
}

}  // namespace falco
