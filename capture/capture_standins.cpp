// Minimal stand-ins for the capture modules until their real implementations land.

#include <string>

#include "capture/auth_log_reader.h"
#include "capture/packet_inspect_runner.h"
#include "capture/utmp_log_reader.h"
#include "core/logging/log.h"
#include "core/module/standin_worker.h"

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

namespace {

class PacketInspectRunnerImpl final : public PacketInspectRunner {
public:
    ~PacketInspectRunnerImpl() override { stop(); }
    std::string getName() override { return "DPI"; }
    bool init() override { return worker_.start(); }
    bool shutdown() override {
        worker_.stop();
        return true;
    }

private:
    StandInWorker worker_{"DPI"};
};

}  // namespace

PacketInspectRunner& PacketInspectRunner::instance() {
    static PacketInspectRunnerImpl runner;
    return runner;
}
