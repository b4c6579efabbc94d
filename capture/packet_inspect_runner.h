#pragma once

#include "core/module/module_base.h"

// The "DPI" module: runs the DNS inspection program and feeds its answers to the DNS cache.
// Threads: one worker, started by init() and joined by shutdown().
class PacketInspectRunner : public ModuleBase {
public:
    // The process-wide runner, made on first use.
    static PacketInspectRunner& instance();
};
