#pragma once

#include "core/module/module_base.h"

namespace Agent {

// The "AuthLogReader" module: turns sudo entries of the authentication log into events.
class AuthLogReader : public ModuleBase {
public:
    // The process-wide reader, made on first use.
    static AuthLogReader& instance();
};

}  // namespace Agent
