#pragma once

class sinsp_evt;

namespace falco {

// True when the event's thread is known to the capture library (no /proc lookup) and belongs to
// the agent's own process, so observers can leave the agent's own activity out.
bool isOwnProcessEvent(sinsp_evt* event);

}  // namespace falco
