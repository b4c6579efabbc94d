#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace Agent {

// Told of every isolation state change (1 isolated, 2 unisolated) with the request's reason.
// Called with the registry's mutex held: it must not call back into the registry.
class IsolationStateObserver : public std::enable_shared_from_this<IsolationStateObserver> {
public:
    virtual void notify(int32_t state, std::string_view reason) = 0;

protected:
    ~IsolationStateObserver() = default;
};

}  // namespace Agent
