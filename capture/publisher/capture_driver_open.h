#pragma once

// Opening the capture: the parameters both engines get, and the system calls that a set of event
// types needs. The open step itself is SinspEventPublisher::openDriver.

#include <cstdint>
#include <set>
#include <string>

namespace falco {

constexpr unsigned long kDriverBufferBytes = 8388608;
constexpr uint16_t kModernBpfCpusPerBuffer = 1;
constexpr bool kModernBpfOnlineCpusOnly = true;

// The first pause between open attempts; doubled after each pause up to 480 s.
constexpr unsigned kFirstOpenPauseSeconds = 15;
constexpr unsigned kLongestDoubledPauseSeconds = 479;

// The kernel module's device of the first CPU.
std::string kernelModuleDevicePath();

// Fills `out` (emptied first) with the capture library's system-call codes that produce any of
// `eventTypes`. The calls the library needs to keep its process and file state are added when
// `withStateCalls` is set and left out otherwise. When the state calls cannot be had, the result
// is every code for an addition and nothing for a removal. forRemoval with withStateCalls gives an
// empty set (state calls are never switched off).
void syscallsForEvents(const std::set<int>& eventTypes, bool forRemoval, bool withStateCalls,
                       std::set<uint32_t>& out);

}  // namespace falco
