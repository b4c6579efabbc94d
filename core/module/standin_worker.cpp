#include "core/module/standin_worker.h"

#include <utility>

#include "core/logging/log.h"
#include "core/module/test_settings.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Core, 0x5a1d};

}  // namespace

StandInWorker::StandInWorker(std::string name) : name_(std::move(name)) {}

StandInWorker::~StandInWorker() {
    if (thread_.joinable()) {
        stopFlag_.set(true);
        thread_.join();
    }
}

bool StandInWorker::start() {
    if (thread_.joinable() || TestSettings::names("OMBREL_TEST_FAIL_INIT", name_)) {
        return false;
    }
    // Cleared first: a flag left true by an earlier stop would let the new thread return at once.
    stopFlag_.set(false);
    thread_ = std::thread([this] { stopFlag_.wait(true); });
    OMBREL_LOG('T', kLog, "{:02d} {:x}:41 {} started", name_);
    return true;
}

bool StandInWorker::stop() {
    if (!thread_.joinable()) {
        return false;
    }
    if (TestSettings::names("OMBREL_TEST_HANG_SHUTDOWN", name_)) {
        OMBREL_LOG('T', kLog, "{:02d} {:x}:50 {} hangs in its stop", name_);
        TestSettings::hangForever();
    }
    stopFlag_.set(true);
    thread_.join();
    OMBREL_LOG('T', kLog, "{:02d} {:x}:57 {} stopped", name_);
    return true;
}
