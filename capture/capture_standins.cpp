// Minimal stand-ins for the capture modules and the flow report until their real implementations land.

#include <string>

#include "capture/auth_log_reader.h"
#include "capture/netflow_report.h"
#include "capture/utmp_log_reader.h"
#include "core/logging/log.h"
#include "core/module/standin_worker.h"

namespace falco {

void reportNetflows(TelemetrySink* /*sink*/, uint64_t /*nowNs*/, bool /*purge*/) {
    constexpr Agent::LogSite kLog{Agent::LogComponent::Netflow, 0x3c12e};
    OMBREL_LOG('D', kLog, "{:02d} {:x}:654 ");
}

}  // namespace falco

namespace Agent {

struct UtmpLogReader::State {
    StandInWorker worker{"utmplogreader"};
};

UtmpLogReader::UtmpLogReader() : state_(std::make_unique<State>()) {}
UtmpLogReader::~UtmpLogReader() { stop(); }
std::string UtmpLogReader::getName() { return "utmplogreader"; }
bool UtmpLogReader::init() { return state_->worker.start(); }
bool UtmpLogReader::shutdown() {
    state_->worker.stop();
    return true;
}

UtmpLogReader gUtmpLogReader;

namespace {

class AuthLogReaderImpl final : public AuthLogReader {
public:
    ~AuthLogReaderImpl() override { stop(); }
    std::string getName() override { return "AuthLogReader"; }
    bool init() override { return worker_.start(); }
    bool shutdown() override { return worker_.stop(); }

private:
    StandInWorker worker_{"AuthLogReader"};
};

}  // namespace

AuthLogReader& AuthLogReader::instance() {
    static AuthLogReaderImpl reader;
    return reader;
}

}  // namespace Agent
