#include "app/service_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/module/module_base.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/held_release.h"
#include "tests/support/text_count.h"

namespace {

using Agent::ServiceRun;

// The start order the agent promises, written out here rather than taken from the code.
const std::vector<std::string> kStartOrder = {
    "channel", "bundler", "upload", "falco", "utmplogreader", "AuthLogReader", "FileMod",
    "Process", "Misc",    "diags",  "DPI"};
constexpr size_t kFirstModule = 3;

// Every start and stop that reached a service or a module, in the order they happened.
class StepLog {
public:
    void add(const std::string& step) {
        std::lock_guard<std::mutex> lock(lock_);
        steps_.push_back(step);
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(lock_);
        return join(steps_);
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts) {
            text += (text.empty() ? "" : ", ") + part;
        }
        return text;
    }

private:
    std::mutex lock_;  // guards steps_: modules record from their own threads
    std::vector<std::string> steps_;
};

// What a fake is told to do wrong. A module that hangs at its stop is held in its shutdown until
// the stop of everything has returned.
enum class Fault { None, FailStart, ThrowOnStart, FailStop, HangStop };

class FakeChannel final : public ServiceRun::Channel {
public:
    FakeChannel(StepLog& log, Fault fault) : log_(log), fault_(fault) {}
    bool start() override {
        log_.add("start channel");
        return fault_ != Fault::FailStart;
    }
    bool stop() override {
        log_.add("stop channel");
        return fault_ != Fault::FailStop;
    }

private:
    StepLog& log_;
    const Fault fault_;
};

template <class Role>
class FakeWorker final : public Role {
public:
    FakeWorker(std::string name, StepLog& log, Fault fault)
        : name_(std::move(name)), log_(log), fault_(fault) {}
    void start() override {
        log_.add("start " + name_);
        if (fault_ == Fault::ThrowOnStart) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for " + name_);
        }
    }
    void stop() override { log_.add("stop " + name_); }

private:
    const std::string name_;
    StepLog& log_;
    const Fault fault_;
};

// A real module on its own thread. Its stop is recorded when shutdown runs after a stop request;
// the shutdown that follows a failed init at once is not a stop and is not recorded. A module
// given `hang` records its stop only once that is released.
class FakeModule final : public ModuleBase {
public:
    FakeModule(std::string name, StepLog& log, bool fails, TestSupport::HeldRelease* hang)
        : name_(std::move(name)), log_(log), fails_(fails), hang_(hang) {}
    // A module the code under test failed to stop would keep its thread, and the base's
    // destructor would wait for it for ever: the test fails instead of hanging.
    ~FakeModule() override { (void)stop(); }

    std::string getName() override { return name_; }
    bool init() override {
        log_.add("start " + name_);
        return !fails_;
    }
    bool shutdown() override {
        if (stopFlag().get()) {
            if (hang_ != nullptr) {
                hang_->hold();
            }
            log_.add("stop " + name_);
        }
        return true;
    }
    bool stopRequested() { return stopFlag().get(); }

private:
    const std::string name_;
    StepLog& log_;
    const bool fails_;
    TestSupport::HeldRelease* const hang_;
};

struct Outcome {
    std::string log;
    std::string steps;
    std::string stopRequested;  // the modules that were asked to stop, in start order
    bool started = false;
    bool stopped = false;
};

// Starts and stops a ServiceRun built with fakes, in a child whose log lines are captured. The
// step named `faulty` (a name of kStartOrder) does what `fault` says.
std::optional<Outcome> runStartAndStop(const std::string& faulty, Fault fault, bool dnsEnabled) {
    const auto faultOf = [&](const std::string& name) {
        return name == faulty ? fault : Fault::None;
    };
    const auto run = TestSupport::logLinesAndResultOf([&]() -> std::string {
        StepLog log;
        FakeChannel channel(log, faultOf("channel"));
        FakeWorker<ServiceRun::Bundler> bundler("bundler", log, faultOf("bundler"));
        FakeWorker<ServiceRun::Upload> upload("upload", log, faultOf("upload"));
        TestSupport::HeldRelease hang;
        std::vector<std::unique_ptr<FakeModule>> modules;
        for (size_t i = kFirstModule; i < kStartOrder.size(); ++i) {
            const Fault moduleFault = faultOf(kStartOrder[i]);
            modules.push_back(std::make_unique<FakeModule>(
                kStartOrder[i], log, moduleFault == Fault::FailStart,
                moduleFault == Fault::HangStop ? &hang : nullptr));
        }
        const TestSupport::ReleaseOnExit releaseHang(hang);
        ServiceRun services(channel, bundler, upload,
                            ServiceRun::Modules{*modules[0], *modules[1], *modules[2], *modules[3],
                                                *modules[4], *modules[5], *modules[6], *modules[7]},
                            dnsEnabled);
        const bool started = services.startAll();
        const bool stopped = services.stopAll();
        // Taken before the release: the held module logs its stop as soon as it is let go.
        const std::string steps = log.text();
        hang.release();
        std::vector<std::string> stopRequested;
        for (const auto& module : modules) {
            if (module->stopRequested()) {
                stopRequested.push_back(module->getName());
            }
        }
        return std::string(started ? "1" : "0") + (stopped ? "1" : "0") + "\n" + steps + "\n" +
               StepLog::join(stopRequested);
    });
    if (!run) {
        return std::nullopt;
    }
    const size_t first = run->result.find('\n');
    const size_t second = run->result.find('\n', first + 1);
    if (first != 2 || second == std::string::npos) {
        return std::nullopt;
    }
    return Outcome{run->log, run->result.substr(first + 1, second - first - 1),
                   run->result.substr(second + 1), run->result[0] == '1', run->result[1] == '1'};
}

// Each step that can fail, failed in turn (DNS inspection enabled, so that all eight modules
// start): its own line is logged, the steps before it ran and none after it, and what was started
// is stopped in the shutdown order: the modules whose start was called (the failed one included)
// in start order, then the bundler, the upload service and the channel.
TEST(ServiceRunTest, EachFailingStepLogsItsLineAndStopsOnlyWhatStartedBeforeIt) {
    struct Case {
        const char* failing;
        Fault fault;
        const char* line;
    };
    const Case cases[] = {
        {"channel", Fault::FailStart, "383 Module start error"},
        {"bundler", Fault::ThrowOnStart, "444 no thread for bundler"},
        {"falco", Fault::FailStart, "393 Module start error"},
        {"utmplogreader", Fault::FailStart, "399 Module start error"},
        {"AuthLogReader", Fault::FailStart, "405 Module start error"},
        {"FileMod", Fault::FailStart, "411 Module start error"},
        {"Process", Fault::FailStart, "417 Module start error"},
        {"Misc", Fault::FailStart, "423 Module start error"},
        {"diags", Fault::FailStart, "429 Module start error"},
        {"DPI", Fault::FailStart, "437 Module start error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::optional<Outcome> outcome = runStartAndStop(c.failing, c.fault, true);
        ASSERT_TRUE(outcome.has_value()) << "the child did not end normally";

        EXPECT_TRUE(TestSupport::hasLogLine(outcome->log, 'E', std::string("01 b359:") + c.line))
            << outcome->log;
        EXPECT_EQ(TestSupport::countMatches(outcome->log, " E \\[T:\\d+\\] 01 b359:"), 1u)
            << outcome->log;
        EXPECT_FALSE(outcome->started);
        EXPECT_TRUE(outcome->stopped);

        size_t failed = 0;
        while (kStartOrder[failed] != c.failing) {
            ++failed;
        }
        std::vector<std::string> steps;
        std::vector<std::string> stopRequested;
        for (size_t i = 0; i <= failed; ++i) {
            steps.push_back("start " + kStartOrder[i]);
        }
        for (size_t i = kFirstModule; i <= failed; ++i) {
            stopRequested.push_back(kStartOrder[i]);
            if (i < failed) {  // the failed module's thread ended at its failed start
                steps.push_back("stop " + kStartOrder[i]);
            }
        }
        if (failed >= 1) {
            steps.push_back("stop bundler");
        }
        if (failed >= 2) {
            steps.push_back("stop upload");
        }
        steps.push_back("stop channel");
        EXPECT_EQ(outcome->steps, StepLog::join(steps));
        EXPECT_EQ(outcome->stopRequested, StepLog::join(stopRequested));
    }
}

// A complete start-up starts all eleven steps in order (the DNS runner only when enabled) and the
// shutdown stops all eight modules in start order, the DNS runner also when it never started,
// then the bundler, the upload service and the channel, whose failing stop is logged.
TEST(ServiceRunTest, CompleteStartAndStopFollowTheFixedOrder) {
    const std::string modules =
        "falco, utmplogreader, AuthLogReader, FileMod, Process, Misc, diags, DPI";
    struct Case {
        bool dnsEnabled;
        Fault channelFault;
        const char* steps;
    };
    const Case cases[] = {
        {true, Fault::None,
         "start channel, start bundler, start upload, start falco, start utmplogreader, "
         "start AuthLogReader, start FileMod, start Process, start Misc, start diags, start DPI, "
         "stop falco, stop utmplogreader, stop AuthLogReader, stop FileMod, stop Process, "
         "stop Misc, stop diags, stop DPI, stop bundler, stop upload, stop channel"},
        {false, Fault::FailStop,
         "start channel, start bundler, start upload, start falco, start utmplogreader, "
         "start AuthLogReader, start FileMod, start Process, start Misc, start diags, "
         "stop falco, stop utmplogreader, stop AuthLogReader, stop FileMod, stop Process, "
         "stop Misc, stop diags, stop bundler, stop upload, stop channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dnsEnabled ? "DNS inspection enabled" : "DNS inspection disabled");
        const std::optional<Outcome> outcome =
            runStartAndStop("channel", c.channelFault, c.dnsEnabled);
        ASSERT_TRUE(outcome.has_value()) << "the child did not end normally";
        EXPECT_TRUE(outcome->started);
        EXPECT_TRUE(outcome->stopped);
        EXPECT_EQ(outcome->steps, c.steps);
        EXPECT_EQ(outcome->stopRequested, modules);
        EXPECT_EQ(TestSupport::countMatches(outcome->log, "Module start error"), 0u);
        EXPECT_EQ(TestSupport::hasLogLine(outcome->log, 'E', "01 b359:466 Servercomms Error"),
                  c.channelFault == Fault::FailStop)
            << outcome->log;
    }
}

}  // namespace

// A module that hangs at its stop is given up on after the stop's wait, and the modules after it
// are stopped all the same, before the bundler: they are the sinks, and what they hold reaches the
// bundles only through their stop. The stop of everything then reports the hang.
TEST(ServiceRunTest, AModuleThatHangsAtItsStopLeavesNoModuleAfterItRunning) {
    const std::optional<Outcome> outcome = runStartAndStop("utmplogreader", Fault::HangStop, true);
    ASSERT_TRUE(outcome.has_value()) << "the child did not end normally";
    EXPECT_TRUE(outcome->started);
    EXPECT_FALSE(outcome->stopped);
    EXPECT_EQ(outcome->steps,
              "start channel, start bundler, start upload, start falco, start utmplogreader, "
              "start AuthLogReader, start FileMod, start Process, start Misc, start diags, "
              "start DPI, stop falco, stop AuthLogReader, stop FileMod, stop Process, stop Misc, "
              "stop diags, stop DPI, stop bundler, stop upload, stop channel");
    EXPECT_TRUE(TestSupport::hasLogLine(outcome->log, 'E',
                                        "01 4fd2:88 utmplogreader did not stop within 10000 ms"))
        << outcome->log;
}

// A stop that follows no start has nothing to stop: it reaches no service and no module.
TEST(ServiceRunTest, AStopBeforeAnyStartStopsNothing) {
    StepLog log;
    FakeChannel channel(log, Fault::None);
    FakeWorker<ServiceRun::Bundler> bundler("bundler", log, Fault::None);
    FakeWorker<ServiceRun::Upload> upload("upload", log, Fault::None);
    std::vector<std::unique_ptr<FakeModule>> modules;
    for (size_t i = kFirstModule; i < kStartOrder.size(); ++i) {
        modules.push_back(std::make_unique<FakeModule>(kStartOrder[i], log, false, nullptr));
    }
    ServiceRun services(channel, bundler, upload,
                        ServiceRun::Modules{*modules[0], *modules[1], *modules[2], *modules[3],
                                            *modules[4], *modules[5], *modules[6], *modules[7]},
                        true);
    EXPECT_TRUE(services.stopAll());
    EXPECT_EQ(log.text(), "");
    for (const auto& module : modules) {
        EXPECT_FALSE(module->stopRequested()) << module->getName();
    }
}
