// Minimal stand-ins for isolation, its notifiers, the command handlers and file upload until their real implementations land.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/module/standin_worker.h"
#include "response/file_upload.h"
#include "response/host_isolation_handler_impl.h"
#include "response/isolation_observer_manager.h"
#include "response/syslog_notifier.h"
#include "response/uninstall_handler_impl.h"
#include "response/user_terminal_notifier.h"

namespace Agent {

namespace {

class _IsolationObserverManagerImpl final : public IsolationObserverManager {
public:
    void add(const std::shared_ptr<IsolationStateObserver>& observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
            observers_.push_back(observer);
        }
    }
    void remove(const std::shared_ptr<IsolationStateObserver>& observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(observers_.begin(), observers_.end(), observer);
        if (it != observers_.end()) {
            observers_.erase(it);
        }
    }
    void notifyAll(int32_t state, std::string_view reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& observer : observers_) {
            observer->notify(state, reason);
        }
    }

private:
    std::mutex mutex_;  // guards observers_ and is held while they are told
    std::vector<std::shared_ptr<IsolationStateObserver>> observers_;
};

}  // namespace

IsolationObserverManager& IsolationObserverManager::instance() {
    static _IsolationObserverManagerImpl manager;
    return manager;
}

}  // namespace Agent

// No isolation exists yet, so there is no state change to tell of and no command to carry out.
void SyslogNotifier::notify(int32_t /*state*/, std::string_view /*reason*/) {}
void UserTerminalNotifier::notify(int32_t /*state*/, std::string_view /*reason*/) {}
void HostIsolationHandlerImpl::isolate(std::string_view /*reason*/, std::string_view /*requestId*/,
                                       const std::vector<std::string>& /*exclusions*/) {}
void HostIsolationHandlerImpl::unisolate(std::string_view /*reason*/, std::string_view /*requestId*/) {}
void UninstallHandlerImpl::uninstall(std::string_view /*reason*/) {}

namespace {

class FileUploadImpl final : public FileUpload {
public:
    void start() override { worker_.start(); }
    void stop() override { worker_.stop(); }

private:
    StandInWorker worker_{"fileupload"};
};

}  // namespace

FileUpload& FileUpload::instance() {
    static FileUploadImpl upload;
    return upload;
}
