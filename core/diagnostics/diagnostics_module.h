#pragma once

#include <cstdint>

#include "core/module/module_base.h"
#include "core/diagnostics/diagnostics_counter.h"

// Process-wide counters reported as agent statistics, and the drain of the cached warning lines.
// The counters may be changed from any thread at any time, also before the module starts.
class DiagnosticsModule : public ModuleBase {
public:
    // The process-wide module, made on first use.
    static DiagnosticsModule& instance();

    // An index outside the counters changes nothing.
    virtual void increment(uint32_t counter) = 0;
    virtual void set(uint32_t counter, uint64_t value) = 0;

    void increment(DiagnosticsCounter counter) { increment(static_cast<uint32_t>(counter)); }
    void set(DiagnosticsCounter counter, uint64_t value) {
        set(static_cast<uint32_t>(counter), value);
    }
};
