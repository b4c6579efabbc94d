// A minimal stand-in for the isolation handler's view of the registration service until the
// registration service keeps the answer's service URLs.

#include <string>

#include "response/isolation_host_source.h"

namespace Agent {

namespace {

// The registration service does not keep the answer's service URLs yet: without a telemetry URL
// every isolation order is refused before the firewall is touched.
class RegistrationHostSource final : public IsolationHostSource {
public:
    std::string telemetryUrl() const override { return ""; }
    std::string registrationServer() const override { return ""; }
};

}  // namespace

const IsolationHostSource& IsolationHostSource::registration() {
    static const RegistrationHostSource source;
    return source;
}

}  // namespace Agent
