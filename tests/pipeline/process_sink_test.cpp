#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/sinks/process_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using TestSupport::RecordingSink;
using TestSupport::TempDir;

constexpr TechniqueTag kSoftwarePacking = 132099;

std::shared_ptr<abschema::ProcessEventData> processRecord(std::string executable,
                                                          uint32_t flags = 2) {
    auto record = std::make_shared<abschema::ProcessEventData>();
    record->eventFlags = flags;
    record->target.exePath = std::move(executable);
    return record;
}

// A file of `size` bytes that takes no room on disk but seconds to hash.
std::string writeSparseFile(const TempDir& dir, const std::string& name, off_t size) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << "\x7f"
                                             "ELF";
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

constexpr off_t kGiB = off_t{1} << 30;

std::string writeRandomFile(const TempDir& dir, const std::string& name) {
    const std::string path = (dir / name).string();
    std::mt19937 random(42);
    std::string bytes(64 * 1024, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(ProcessSinkMasking, HidesProxyPasswordsOnly) {
    struct Case {
        const char* entry;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"http_proxy=http://user:secret@proxy:3128", "http_proxy=http://user:******@proxy:3128"},
        {"http_proxy=http://user:s@cret@proxy", "http_proxy=http://user:******@proxy"},
        {"https_proxy=user:pw@proxy", "https_proxy=user:**@proxy"},
        {"https_proxy=http://proxy:3128", "https_proxy=http://proxy:3128"},
        {"HTTPS_PROXY=http://user:secret@proxy", "HTTPS_PROXY=http://user:secret@proxy"},
        {"http_proxy", "http_proxy"},
        {"http_proxy=http://user@proxy:3128", "http_proxy=http://user@proxy:3128"},
        {"http_proxy=http://user:@proxy", "http_proxy=http://user:@proxy"},
        {"http_proxy=http://", "http_proxy=http://"},
        {"PASSWORD=http://user:secret@proxy", "PASSWORD=http://user:secret@proxy"},
        {"htt", "htt"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> environment{c.entry};
        ProcessSinkImpl::maskProxyCredentials(environment);
        EXPECT_EQ(environment.front(), c.expected) << c.entry;
    }
}

TEST(ProcessSinkEntropy, TagsExecutablesAbove7Point6BitsPerByte) {
    struct Case {
        double entropy;
        uint32_t flags;
        bool tagged;
    };
    const std::vector<Case> cases = {
        {-7.7, 2, true}, {-7.6, 2, false}, {-7.5, 2, false},
        {0.0, 2, false}, {-7.7, 4, false}, {-7.7, 4 | 1, true},
    };
    for (const auto& c : cases) {
        auto record = processRecord("/x", c.flags);
        record->entropy = c.entropy;
        ProcessSinkImpl::tagHighEntropy(*record);
        EXPECT_EQ(record->techniques.size(), c.tagged ? 1u : 0u) << c.entropy << " " << c.flags;
    }

    const auto lines = TestSupport::logLinesOf([] {
        auto record = processRecord("/opt/packed");
        record->entropy = -7.7;
        ProcessSinkImpl::tagHighEntropy(*record);
    });
    ASSERT_TRUE(lines.has_value());
    EXPECT_THAT(*lines, HasSubstr("09 1169e:170 -7.7 /opt/packed"));
}

class ProcessSinkWorker : public ::testing::Test {
protected:
    TempDir dir;
    TestSupport::ManualClock clock;
    HashCache hashes{clock};
    EventTaggerImpl tagger{true};
    RecordingSink downstream;
    ProcessSinkImpl sink{downstream, tagger, hashes, clock};
};

TEST_F(ProcessSinkWorker, HashesMasksAndTagsEachRecord) {
    const std::string packed = writeRandomFile(dir, "packed");
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(packed, FileHashType::SHA256, digest), 0);

    auto exec = processRecord(packed);
    exec->env = {"LD_PRELOAD=/x.so", "http_proxy=http://user:secret@proxy:3128"};
    auto exited = processRecord(packed, 4);
    auto vanished = processRecord((dir / "vanished").string());
    vanished->env = {"LD_PRELOAD=/x.so"};
    vanished->args = {"/usr/bin/sudo", "/opt/x/bin/ombrel", "--key=s3cret", "-K", "other"};

    EXPECT_EQ(sink.getName(), "Process");
    ASSERT_TRUE(sink.start());
    for (const auto& record : {exec, exited, vanished}) {
        sink.postTelemetry(record);
    }
    ASSERT_TRUE(downstream.waitForRecords(3));
    ASSERT_TRUE(sink.stop());

    // The vanished executable's record need not wait for the other executable's digest.
    EXPECT_THAT(downstream.records(), UnorderedElementsAre(exec, exited, vanished));
    const auto records = downstream.records();
    EXPECT_LT(std::find(records.begin(), records.end(), exec) - records.begin(),
              std::find(records.begin(), records.end(), exited) - records.begin())
        << "records of one executable keep their order";

    EXPECT_EQ(exec->target.exeSha256, digest);
    EXPECT_LT(exec->entropy, -7.6);
    EXPECT_THAT(exec->techniques, ElementsAre(kSoftwarePacking, 394790u, 1090u));
    EXPECT_THAT(exec->env,
                ElementsAre("LD_PRELOAD=/x.so", "http_proxy=http://user:******@proxy:3128"));

    EXPECT_EQ(exited->target.exeSha256, digest) << "exit records are hashed too";
    EXPECT_THAT(exited->techniques, IsEmpty());

    EXPECT_THAT(vanished->target.exeSha256, IsEmpty());
    EXPECT_EQ(vanished->entropy, 0.0);
    EXPECT_THAT(vanished->techniques, ElementsAre(394790u));
    EXPECT_THAT(vanished->args,
                ElementsAre("/usr/bin/sudo", "/opt/x/bin/ombrel", "--key=****", "-K", "****"));
}

// Holds the worker inside its first post until the test opens the gate.
class GatedSink : public RecordingSink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        RecordingSink::postTelemetry(std::move(record));
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable opened_;
    bool open_ = false;
};

TEST_F(ProcessSinkWorker, SendsEveryRecordStillQueuedAtStop) {
    const std::string script = (dir / "script.sh").string();
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    GatedSink gated;
    ProcessSinkImpl held(gated, tagger, hashes, clock);
    std::vector<std::shared_ptr<abschema::TelemData>> posted;
    for (int i = 0; i < 50; ++i) {
        posted.push_back(processRecord(script));
        held.postTelemetry(posted.back());
    }
    held.postTelemetry(std::make_shared<abschema::FileEventData>());  // refused
    held.postTelemetry(nullptr);                                      // refused

    ASSERT_TRUE(held.start());
    ASSERT_TRUE(gated.waitForRecords(1));
    // The stop request is made while the worker is held with 49 records still queued.
    auto stopped = std::async(std::launch::async, [&] { return held.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gated.open();
    ASSERT_TRUE(stopped.get());

    EXPECT_THAT(gated.records(), ElementsAreArray(posted));
    for (const auto& record : posted) {
        EXPECT_FALSE(record->asProcessEvent()->target.exeSha256.empty());
    }
}

TEST_F(ProcessSinkWorker, ASlowDigestHoldsUpOnlyTheRecordsOfItsExecutable) {
    using namespace std::chrono_literals;
    const std::string ordinary = writeRandomFile(dir, "ordinary");
    const std::string fresh = writeRandomFile(dir, "fresh");
    std::vector<std::string> large;
    for (int i = 0; i < 4; ++i) {
        large.push_back(writeSparseFile(dir, "large" + std::to_string(i), kGiB));
    }
    ASSERT_TRUE(sink.start());
    sink.postTelemetry(processRecord(ordinary));
    ASSERT_TRUE(downstream.waitForRecords(1));

    std::vector<std::shared_ptr<abschema::TelemData>> largeRecords;
    for (const std::string& path : large) {
        largeRecords.push_back(processRecord(path));
        sink.postTelemetry(largeRecords.back());
    }
    std::vector<std::shared_ptr<abschema::TelemData>> ordinaryRecords;
    for (int i = 0; i < 2000; ++i) {
        ordinaryRecords.push_back(processRecord(ordinary));
        sink.postTelemetry(ordinaryRecords.back());
    }
    // Not hashed yet, but small: its digest is not queued behind the large files.
    auto freshRecord = processRecord(fresh);
    sink.postTelemetry(freshRecord);

    ASSERT_TRUE(downstream.waitForRecords(1 + 2000 + 1, 10s)) << downstream.records().size();
    const auto records = downstream.records();
    std::vector<std::shared_ptr<abschema::TelemData>> seenOrdinary;
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i]->asProcessEvent()->target.exePath == ordinary) {
            seenOrdinary.push_back(records[i]);
        }
    }
    EXPECT_EQ(seenOrdinary, ordinaryRecords) << "in order, none held back";
    EXPECT_FALSE(freshRecord->target.exeSha256.empty());

    // Once they have waited as long as they may, the large files' records go on without digest.
    clock.advanceNs(ProcessSinkImpl::Settings{}.digestWait.count() * 1'000'000 + 1);
    ASSERT_TRUE(downstream.waitForRecords(1 + 2000 + 1 + 4, 5s));
    const ProcessSinkStatistics statistics = sink.getStatistics();
    size_t withoutDigest = 0;
    for (const auto& record : largeRecords) {
        withoutDigest += record->asProcessEvent()->target.exeSha256.empty() ? 1 : 0;
    }
    EXPECT_GE(withoutDigest, 3u) << "a 1 GiB file is hashed within a second at most once here";
    EXPECT_EQ(statistics.digestsLate, withoutDigest);
    EXPECT_EQ(statistics.posted, 1u + 2000 + 1 + 4);

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s)
        << "the digest in progress is abandoned";
}

TEST(ProcessSinkStop, EveryRecordGoesOnAndDigestsThatCannotFinishAreAbandoned) {
    using namespace std::chrono_literals;
    TempDir dir;
    HashCache hashes(Agent::Clock::system());
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    ProcessSinkImpl::Settings settings;
    settings.digestWait = 60s;
    settings.stopGrace = 300ms;
    ProcessSinkImpl sink(downstream, tagger, hashes, Agent::Clock::system(), settings);

    const std::string small = writeRandomFile(dir, "small");
    std::vector<std::shared_ptr<abschema::TelemData>> largeRecords;
    std::vector<std::shared_ptr<abschema::TelemData>> smallRecords;
    for (int i = 0; i < 10; ++i) {
        largeRecords.push_back(
            processRecord(writeSparseFile(dir, "large" + std::to_string(i), kGiB)));
    }
    for (int i = 0; i < 500; ++i) {
        smallRecords.push_back(processRecord(small));
    }
    ASSERT_TRUE(sink.start());
    for (const auto& record : largeRecords) {
        sink.postTelemetry(record);
    }
    for (const auto& record : smallRecords) {
        sink.postTelemetry(record);
    }
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

    ASSERT_EQ(downstream.records().size(), 510u);
    for (const auto& record : smallRecords) {
        EXPECT_FALSE(record->asProcessEvent()->target.exeSha256.empty())
            << "a small file is hashed within the grace";
    }
    for (const auto& record : largeRecords) {
        EXPECT_TRUE(record->asProcessEvent()->target.exeSha256.empty());
    }
    EXPECT_EQ(sink.getStatistics().digestsAbandoned, 10u);
}

}  // namespace
