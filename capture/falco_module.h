#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/module/module_base.h"

namespace falco {

class IEventPublisherInterface;

// The capture module "falco": owns the event publisher and runs it on a worker thread.
// Threads: one worker, started by init() and joined by shutdown(); it starts and stops the
// publisher.
class FalcoModule : public ModuleBase {
public:
    // Makes the publisher into the given slot; false when it could not.
    using PublisherFactory = std::function<bool(std::unique_ptr<IEventPublisherInterface>&)>;

    // The agent's module: its publisher feeds the agent's sinks, bundler and diagnostics.
    FalcoModule();
    // A module whose publisher comes from `factory` (tests).
    explicit FalcoModule(PublisherFactory factory);
    ~FalcoModule() override;

    std::string getName() override;
    bool init() override;
    bool shutdown() override;

private:
    // The worker: starts the publisher, waits for the stop request of this start, stops it.
    void run(std::future<void> stopRequested);

    struct State;
    std::unique_ptr<State> state_;
};

// The one capture module, constructed before main runs.
extern FalcoModule gFalcoModule;

}  // namespace falco
