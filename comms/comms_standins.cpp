// Stand-ins for the service channel and the registration service until their real
// implementations land.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "comms/registration_service.h"
#include "comms/server_comm_service.h"
#include "core/logging/log.h"
#include "core/module/standin_worker.h"

namespace Agent::Comms {

struct ServerCommService::State {
    StandInWorker worker{"servercomm"};
    std::mutex handlerMutex;  // guards isolationHandler
    std::shared_ptr<HostIsolationHandler> isolationHandler;
};

ServerCommService::ServerCommService() : state_(std::make_unique<State>()) {}
ServerCommService::~ServerCommService() = default;

ServerCommService& ServerCommService::instance() {
    static ServerCommService service;
    return service;
}

bool ServerCommService::start() {
    constexpr LogSite kLog{LogComponent::ServerComm, 0x159a9};
    OMBREL_LOG('D', kLog, "{:02d} {:x}:191 Starting service");
    return state_->worker.start();
}

bool ServerCommService::stop() {
    constexpr LogSite kLog{LogComponent::ServerComm, 0x159a9};
    OMBREL_LOG('D', kLog, "{:02d} {:x}:216 Stopping service");
    return state_->worker.stop();
}

void ServerCommService::setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) {
    std::lock_guard<std::mutex> lock(state_->handlerMutex);
    state_->isolationHandler = std::move(handler);
}

// Nothing is sent yet, so nothing waits.
uint64_t ServerCommService::bundleReady(const std::string& /*path*/, uint64_t /*itemCount*/) {
    return 0;
}

namespace {

// Registration needs the service exchange, which does not exist yet: it always fails, and says so.
class _RegistrationServiceImpl final : public RegistrationService {
public:
    bool registerEndpoint(bool /*queryLatest*/) override {
        constexpr LogSite kLog{LogComponent::Registration, 0x17d46};
        OMBREL_LOG('E', kLog, "{:02d} {:x}:98 registration is not available in this build");
        return false;
    }

    void setUninstallHandler(std::shared_ptr<UninstallHandler> handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        uninstallHandler_ = std::move(handler);
    }

private:
    std::mutex mutex_;  // guards uninstallHandler_
    std::shared_ptr<UninstallHandler> uninstallHandler_;
};

}  // namespace

RegistrationService& RegistrationService::instance() {
    static _RegistrationServiceImpl service;
    return service;
}

}  // namespace Agent::Comms
