#pragma once

#include <string>

#include "core/paths/agent_paths.h"

namespace TestSupport {

// Keeps the process-wide installation root as it was when made and puts it back when destroyed,
// for tests that point the agent's paths at a temporary root.
class ScopedInstallRoot {
public:
    ScopedInstallRoot() : saved_(AgentPaths::instance().installRoot()) {}
    ~ScopedInstallRoot() { (void)AgentPaths::setInstallRoot(saved_); }
    ScopedInstallRoot(const ScopedInstallRoot&) = delete;
    ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;

private:
    std::string saved_;
};

}  // namespace TestSupport
