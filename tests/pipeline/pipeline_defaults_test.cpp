// What the pipeline does when the configuration names none of its keys: each consumer reads its
// own default where it reads the key, with no value of the test's in between.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/config_props.h"
#include "pipeline/diagnostics/diagnostics_module_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "pipeline/tagging/ps_config_observer.h"
#include "tests/support/manual_clock.h"

namespace {

// Wakes a waiter at the first report.
class FirstReportSink final : public TelemetrySink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData>) override {}
    void postSerialized(const std::string&, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_ = true;
        changed_.notify_all();
    }
    bool waitForReport() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reported_; });
    }

private:
    std::mutex mutex_;  // guards reported_
    std::condition_variable changed_;
    bool reported_ = false;
};

// The statistics interval a diagnostics worker takes when it starts.
std::string diagnosticsInterval() {
    FirstReportSink sink;
    TestSupport::ManualClock clock;
    DiagnosticsModuleImpl module(
        sink, clock, [](std::list<std::string>&, int32_t&) {}, std::chrono::milliseconds(5));
    if (!module.start() || !sink.waitForReport()) {
        return "no report";
    }
    (void)module.stop();
    return std::to_string(module.reportInterval());
}

// Whether the process-wide tagger tags when it is made, before any load notifies it. It is made
// once per process, so it is made in a fresh run of this program (gtest's threadsafe death-test
// style executes the program anew).
std::string processTaggerMadeEnabled() {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    EXPECT_EXIT(
        {
            ConfigProps::instance().resetForTesting();
            auto& tagger = dynamic_cast<EventTaggerImpl&>(EventTagger::instance());
            std::_Exit(tagger.enabled() ? 1 : 0);
        },
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
    return code == 1 ? "true" : code == 0 ? "false" : "no answer";
}

// Whether a tagger follows a load that names no `tagging.enabled`.
std::string taggerAfterALoad() {
    EventTaggerImpl tagger(false);
    PSConfigObserver observer(tagger);
    observer.onConfigChanged();
    return tagger.enabled() ? "true" : "false";
}

TEST(PipelineDefaults, AnEmptyConfigurationGivesEachConsumerItsOwnDefault) {
    ConfigProps::instance().resetForTesting();
    const struct {
        const char* key;
        std::function<std::string()> observed;
        std::string expected;
    } rows[] = {
        // First: the fresh run of the program repeats what comes before it.
        {"tagging.enabled when the tagger is made", processTaggerMadeEnabled, "true"},
        {"tagging.enabled at a load", taggerAfterALoad, "true"},
        {"diagnostics.interval (seconds)", diagnosticsInterval, "21600"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.observed(), row.expected) << row.key;
    }
}

}  // namespace
