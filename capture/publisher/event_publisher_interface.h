#pragma once

namespace falco {

// What the capture module sees of the event publisher: started once, stopped once, destroyed
// whole through this interface.
class IEventPublisherInterface {
public:
    // True when the publisher started (stopped).
    [[nodiscard]] virtual bool start() = 0;
    [[nodiscard]] virtual bool stop() = 0;
    virtual ~IEventPublisherInterface() = default;
};

}  // namespace falco
