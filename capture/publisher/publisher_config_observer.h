#pragma once

#include <functional>
#include <mutex>

#include "core/config/config_observer.h"

namespace falco {

// The publisher's configuration observer: after every configuration load it has the publisher
// re-apply the capture tier. The publisher detaches it before it goes away, so a load that races
// with the publisher's destruction calls nothing.
// Threads: onConfigChanged on the loading thread, detach on the publisher's; one mutex orders them.
class PublisherConfigObserver : public Agent::ConfigObserver {
public:
    explicit PublisherConfigObserver(std::function<void()> callback);

    void onConfigChanged() override;
    void detach();

private:
    std::mutex lock_;  // guards callback_ against detach while a load calls it
    std::function<void()> callback_;
};

}  // namespace falco
