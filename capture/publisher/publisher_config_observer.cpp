/*
 * Runs the stored callback on each configuration change under a mutex; detach clears it under that
 * mutex, so no call runs once detach returns.
 */
#include "capture/publisher/publisher_config_observer.h"

#include <utility>

namespace falco {

PublisherConfigObserver::PublisherConfigObserver(std::function<void()> callback)
    : callback_(std::move(callback)) {}

void PublisherConfigObserver::onConfigChanged() {
    std::lock_guard<std::mutex> guard(lock_);
    if (callback_) {
        callback_();
    }
}

void PublisherConfigObserver::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = nullptr;
}

}  // namespace falco
