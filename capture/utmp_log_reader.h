#pragma once

#include <memory>
#include <string>

#include "core/module/module_base.h"

namespace Agent {

// The "utmplogreader" module: turns the login records of wtmp and btmp into authentication events.
class UtmpLogReader : public ModuleBase {
public:
    UtmpLogReader();
    ~UtmpLogReader() override;

    std::string getName() override;
    bool init() override;
    bool shutdown() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The one login record reader, constructed before main runs.
extern UtmpLogReader gUtmpLogReader;

}  // namespace Agent
