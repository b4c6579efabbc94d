#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/sinks/misc_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/volume_event_data.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TestSupport::RecordingSink;

constexpr int64_t kSecond = 1'000'000'000;

// telem.PTraceEvent.RequestType values are the observer's business; any distinct numbers do.
std::shared_ptr<abschema::PtraceEventData> ptraceRecord(int64_t actor, int64_t target,
                                                        int16_t request, int16_t type) {
    auto record = std::make_shared<abschema::PtraceEventData>();
    record->actor.pid = actor;
    record->target.pid = target;
    record->request = request;
    record->action = type;
    return record;
}

std::shared_ptr<abschema::VolumeEventData> bindMountOfRoot() {
    auto record = std::make_shared<abschema::VolumeEventData>();
    record->operation = abschema::VolumeEventData::kMount;
    record->mntFrom = "/";
    record->mntTo = "/mnt/host";
    record->flags = 0x1000;
    return record;
}

TEST(MiscSinkNames, NamesPtraceRequestsByCode) {
    struct Case {
        int16_t request;
        const char* name;
    };
    const std::vector<Case> cases = {
        {0, "PTRACE_UNKNOWN"},
        {3, "PTRACE_PEEKDATA"},
        {11, "PTRACE_ATTACH"},
        {20, "PTRACE_SEIZE"},
        {33, "PTRACE_GET_THREAD_AREA"},
        {38, "PTRACE_SINGLEBLOCK"},
        {39, "<unknown>"},
        {-1, "<unknown>"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(MiscSinkImpl::requestName(c.request), c.name) << c.request;
    }
}

// A sink on a clock that the test moves; the worker looks at it every 250 ms while idle.
class MiscSinkWorker : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(sink.stop()); }

    // Waits until everything posted so far has been taken by the worker: a mount record posted
    // now comes out once the records before it are handled.
    void drain() {
        const size_t before = downstream.records().size();
        sink.postTelemetry(bindMountOfRoot());
        ASSERT_TRUE(downstream.waitForRecords(before + 1));
    }

    std::vector<std::shared_ptr<abschema::PtraceEventData>> ptraceSent() const {
        std::vector<std::shared_ptr<abschema::PtraceEventData>> sent;
        for (const auto& record : downstream.records()) {
            if (auto* ptrace = record->asPtraceEvent()) {
                sent.emplace_back(record, ptrace);
            }
        }
        return sent;
    }

    TestSupport::ManualClock clock{0, 1000 * kSecond};
    EventTaggerImpl tagger{true};
    RecordingSink downstream;
    MiscSinkImpl sink{downstream, tagger, clock};
};

TEST_F(MiscSinkWorker, FoldsTheRequestsOfOnePairAndSendsThemAfter15Seconds) {
    // The pair first seen a second earlier shows when a check has run.
    const auto earlier = ptraceRecord(100, 300, 12, 2);
    const auto first = ptraceRecord(100, 200, 11, 1);
    ASSERT_TRUE(sink.start());
    sink.postTelemetry(earlier);
    drain();
    clock.advanceSeconds(1);
    sink.postTelemetry(first);
    sink.postTelemetry(ptraceRecord(100, 200, 3, 3));
    sink.postTelemetry(ptraceRecord(100, 200, 3, 3));
    sink.postTelemetry(ptraceRecord(100, 200, 12, 2));
    drain();

    clock.advanceSeconds(15);
    ASSERT_TRUE(downstream.waitForRecords(3));
    drain();  // the check that sent it is over
    EXPECT_THAT(ptraceSent(), ElementsAre(earlier)) << "15 s old is not yet old enough";
    EXPECT_EQ(earlier->actions, "PTRACE_DETACH");

    // 16 s and then 20 s old, but the next check is due only more than 5 s after this one.
    for (int seconds : {1, 4}) {
        clock.advanceSeconds(seconds);
        drain();
        drain();  // a look at the clock came between the two
        EXPECT_EQ(ptraceSent().size(), 1u) << seconds;
    }

    clock.advanceSeconds(1);
    ASSERT_TRUE(downstream.waitForRecords(9));
    const auto sent = ptraceSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], first) << "the first record of the pair is the one sent";
    EXPECT_EQ(sent[1]->actions, "PTRACE_PEEKDATA PTRACE_ATTACH PTRACE_DETACH");
    EXPECT_THAT(sent[1]->actionsTaken, ElementsAre(3, 1, 2));
}

TEST_F(MiscSinkWorker, PostsMountsTaggedAndAtOnce) {
    ASSERT_TRUE(sink.start());
    sink.postTelemetry(ptraceRecord(1, 2, 11, 1));
    const auto mount = bindMountOfRoot();
    sink.postTelemetry(mount);
    ASSERT_TRUE(downstream.waitForRecords(1));
    EXPECT_EQ(downstream.records().front(), mount);
    EXPECT_THAT(mount->techniques, ElementsAre(1611u));
}

TEST_F(MiscSinkWorker, SendsQueuedRecordsAndYoungFoldsAtStop) {
    EXPECT_EQ(sink.getName(), "Misc");
    const auto young = ptraceRecord(5, 6, 16, 4);
    sink.postTelemetry(young);
    sink.postTelemetry(ptraceRecord(5, 6, 39, 9));
    sink.postTelemetry(std::make_shared<abschema::ProcessEventData>());  // refused
    sink.postTelemetry(nullptr);                                         // refused
    const auto mount = bindMountOfRoot();
    sink.postTelemetry(mount);

    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(sink.stop());
    const auto records = downstream.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], mount);
    EXPECT_EQ(records[1], young);
    EXPECT_EQ(young->actions, "PTRACE_GETSIGINFO <unknown>");
    EXPECT_THAT(young->actionsTaken, ElementsAre(4, 9));
}

}  // namespace
