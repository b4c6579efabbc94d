#pragma once

namespace falco {

// What the capture module sees of the event publisher: started once, stopped once, destroyed
// whole through this interface.
class IEventPublisherInterface {
public:
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual ~IEventPublisherInterface() = default;
};

}  // namespace falco
