#pragma once

// A DiagnosticsModule that only keeps its counters, for tests of the code that counts.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/diagnostics/diagnostics_module.h"

namespace TestSupport {

// Threads: the counters may be changed and read from any thread.
class CountingDiagnostics final : public DiagnosticsModule {
public:
    // A destructor has no one to tell about a stop that failed.
    ~CountingDiagnostics() override { (void)stop(); }

    std::string getName() override { return "CountingDiagnostics"; }
    bool init() override { return true; }
    bool shutdown() override { return true; }

    using DiagnosticsModule::increment;
    using DiagnosticsModule::set;
    void increment(uint32_t counter) override {
        if (counter < counters_.size()) {
            ++counters_[counter];
        }
    }
    void set(uint32_t counter, uint64_t value) override {
        if (counter < counters_.size()) {
            counters_[counter] = value;
        }
    }

    uint64_t value(DiagnosticsCounter counter) const {
        return counters_[static_cast<uint32_t>(counter)].load();
    }

private:
    std::array<std::atomic<uint64_t>, kDiagnosticsCounterCount> counters_{};
};

}  // namespace TestSupport
