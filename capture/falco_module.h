#pragma once

#include <memory>
#include <string>

#include "core/module/module_base.h"

namespace falco {

// The capture module "falco": owns the event publisher and runs it on a worker thread.
class FalcoModule : public ModuleBase {
public:
    FalcoModule();
    ~FalcoModule() override;

    std::string getName() override;
    bool init() override;
    bool shutdown() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The one capture module, constructed before main runs.
extern FalcoModule gFalcoModule;

}  // namespace falco
