#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/hashing/digest_worker.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/hashing/mount_table.h"
#include "pipeline/hashing/regular_file.h"
#include "pipeline/sinks/process_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "shared/kernel_mounts.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/digest_runs.h"
#include "tests/support/fake_exec_history.h"
#include "tests/support/held_release.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using TestSupport::RecordingSink;
using TestSupport::TempDir;

// The file at `path`, opened for the digest worker.
ExecutedFileToHash fileToHash(const std::string& path) {
    ExecutedFileToHash file;
    file.file = std::make_unique<RegularFile>(path);
    file.key = hashCacheKeyOf(file.file->fullStatus());
    file.size = file.file->status().st_size;
    file.path = path;
    return file;
}

constexpr TechniqueTag kSoftwarePacking = 132099;

std::shared_ptr<abschema::ProcessEventData> processRecord(std::string executable,
                                                          uint32_t flags = 2) {
    auto record = std::make_shared<abschema::ProcessEventData>();
    record->eventFlags = flags;
    record->target.exePath = std::move(executable);
    return record;
}

// The record of a process running `executable` (its inode as the capture reports it).
std::shared_ptr<abschema::ProcessEventData> processRecord(
    const TestSupport::RunningProgram& program, std::string executable, uint32_t flags = 2) {
    auto record = processRecord(std::move(executable), flags);
    record->target.pid = program.pid();
    record->target.exeInode = program.executableInode();
    return record;
}

constexpr off_t kGiB = off_t{1} << 30;
// A record waits at most 5 s for its executable's digest, then goes on without it.
constexpr int64_t kDigestWaitNs = 5'000'000'000;

// A program of `size` bytes that takes no room on disk but seconds to hash.
std::string writeSparseProgram(const TempDir& dir, const std::string& name, off_t size) {
    return TestSupport::writeSleepProgram((dir / name).string(), name, size);
}

// A program whose bytes are mostly random, as packed code is; `seed` makes each one another file.
std::string writeRandomProgram(const TempDir& dir, const std::string& name, int seed = 42) {
    std::mt19937 random(seed);
    std::string bytes(1024 * 1024, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return TestSupport::writeSleepProgram((dir / name).string(), bytes);
}

// Keeps `path` running for the test.
std::unique_ptr<TestSupport::RunningProgram> run(const std::string& path) {
    auto program =
        std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{path, "600"});
    EXPECT_GT(program->pid(), 0) << path;
    return program;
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
    // A test that ends early may leave a record waiting for the digest of a huge file: the stop
    // gives such digests a grace counted on the manual clock, which stands still, and would wait
    // for the digest itself. The clock is kept moving until the stop is done.
    void TearDown() override {
        auto stopped = std::async(std::launch::async, [this] { return sink.stop(); });
        while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            clock.advanceNs(1'000'000'000);
        }
    }

    // Declared first, so that it outlives the stop in TearDown: a stop that never ends fails.
    const TestSupport::Watchdog watchdog{std::chrono::seconds(120)};
    TempDir dir;
    TestSupport::ManualClock clock;
    // Large enough for the slow files of these tests.
    HashCache hashes{clock, true, HashCacheLimits{256 * kGiB, 1024}};
    EventTaggerImpl tagger{true};
    RecordingSink downstream;
    TestSupport::FakeExecHistory history;
    ProcessSinkImpl sink{downstream, tagger, hashes, history, clock};
};

TEST_F(ProcessSinkWorker, HashesMasksAndTagsEachRecord) {
    const std::string packed = writeRandomProgram(dir, "packed");
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(packed, FileHashType::SHA256, digest), 0);
    const auto running = run(packed);
    TestSupport::RunningProgram ended({"/bin/true"});
    const pid_t endedPid = ended.pid();
    ended.stop();

    auto exec = processRecord(*running, packed);
    exec->env = {"LD_PRELOAD=/x.so", "http_proxy=http://user:secret@proxy:3128"};
    auto exited = processRecord(*running, packed, 4);
    auto vanished = processRecord(packed);
    vanished->target.pid = endedPid;
    vanished->env = {"LD_PRELOAD=/x.so"};
    vanished->args = {"/usr/bin/sudo", "/opt/x/bin/ombrel", "--key=s3cret", "-K", "other"};

    EXPECT_EQ(sink.getName(), "Process");
    ASSERT_TRUE(sink.start());
    for (const auto& record : {exec, exited, vanished}) {
        sink.postTelemetry(record);
    }
    ASSERT_TRUE(downstream.waitForRecords(3));
    ASSERT_TRUE(sink.stop());

    // The ended process's record need not wait for the other executable's digest.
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

    // Its file is still at the path, but the process that ran it is gone and its record names no
    // executed inode: nothing tells that it ran this file.
    EXPECT_THAT(vanished->target.exeSha256, IsEmpty());
    EXPECT_EQ(vanished->entropy, 0.0);
    EXPECT_THAT(vanished->techniques, ElementsAre(394790u));
    EXPECT_THAT(vanished->args,
                ElementsAre("/usr/bin/sudo", "/opt/x/bin/ombrel", "--key=****", "-K", "****"));
}

// A packed program runs again and again: from its second run on, its digest and its entropy come
// from the hash cache, and every run still carries the packing tag.
TEST_F(ProcessSinkWorker, LaterRunsTakeDigestAndEntropyFromTheHashCache) {
    const std::string packed = writeRandomProgram(dir, "packed");
    const auto running = run(packed);
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(packed, FileHashType::SHA256, digest), 0);
    ASSERT_TRUE(sink.start());

    std::vector<std::shared_ptr<abschema::ProcessEventData>> runs;
    for (std::size_t i = 0; i < 3; ++i) {
        runs.push_back(processRecord(*running, packed));
        sink.postTelemetry(runs.back());
        // One at a time, so that each later run finds the entry rather than a digest in progress.
        ASSERT_TRUE(downstream.waitForRecords(i + 1));
    }
    ASSERT_TRUE(sink.stop());

    const HashCacheStatistics statistics = hashes.getStatistics();
    EXPECT_EQ(statistics.computations, 1u);
    EXPECT_EQ(statistics.hits, 2u);
    EXPECT_LT(runs[0]->entropy, -7.6);
    for (const auto& record : runs) {
        EXPECT_EQ(record->target.exeSha256, digest);
        EXPECT_DOUBLE_EQ(record->entropy, runs[0]->entropy);
        EXPECT_THAT(record->techniques, ElementsAre(kSoftwarePacking));
    }
}

// Holds the worker inside its first post until the test releases `gate`.
class GatedSink : public RecordingSink {
public:
    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override {
        RecordingSink::postTelemetry(std::move(record));
        gate.hold();
    }

    TestSupport::HeldRelease gate;
};

// Every record still queued at the stop goes on: looked up within the stop's grace, past it
// without its digest (a storm can leave thousands queued, and the stop must end in its bound).
TEST_F(ProcessSinkWorker, SendsEveryRecordStillQueuedAtStop) {
    const std::string program = TestSupport::writeSleepProgram((dir / "program").string());
    const auto running = run(program);
    for (const bool withinGrace : {true, false}) {
        SCOPED_TRACE(withinGrace ? "within the grace" : "past it");
        ProcessSinkImpl::Settings settings;
        EXPECT_EQ(settings.stopGrace, std::chrono::milliseconds(2000));
        if (!withinGrace) {
            settings.stopGrace = std::chrono::milliseconds(0);
        }
        GatedSink gated;
        ProcessSinkImpl held(gated, tagger, hashes, history, clock, settings);
        const TestSupport::ReleaseOnExit releaseOnExit(gated.gate);
        std::vector<std::shared_ptr<abschema::TelemData>> posted{processRecord(*running, program)};
        held.postTelemetry(posted.back());
        ASSERT_TRUE(held.start());
        ASSERT_TRUE(gated.gate.waitUntilHeld(std::chrono::seconds(60)));
        for (int i = 1; i < 50; ++i) {
            posted.push_back(processRecord(*running, program));
            held.postTelemetry(posted.back());
        }
        held.postTelemetry(std::make_shared<abschema::FileEventData>());  // refused
        held.postTelemetry(nullptr);                                      // refused
        // The stop request is made while the worker is held with 49 records still queued. The
        // stopper sleeps nowhere but in its wait for the module's end, after the request.
        std::promise<pid_t> stopperId;
        auto stopped = std::async(std::launch::async, [&] {
            stopperId.set_value(TestSupport::currentThreadId());
            return held.stop();
        });
        const bool stopMade = TestSupport::waitUntilThreadBlocks(stopperId.get_future().get(),
                                                                 std::chrono::seconds(60));
        gated.gate.release();
        ASSERT_TRUE(stopped.get());
        ASSERT_TRUE(stopMade);

        EXPECT_THAT(gated.records(), ElementsAreArray(posted));
        EXPECT_FALSE(posted.front()->asProcessEvent()->target.exeSha256.empty());
        for (size_t i = 1; i < posted.size(); ++i) {
            EXPECT_EQ(posted[i]->asProcessEvent()->target.exeSha256.empty(), !withinGrace) << i;
        }
        EXPECT_EQ(held.getStatistics().digestsAbandoned, withinGrace ? 0u : 49u);
    }
}

TEST_F(ProcessSinkWorker, ASlowDigestHoldsUpOnlyTheRecordsOfItsExecutable) {
    using namespace std::chrono_literals;
    const std::string ordinary = writeRandomProgram(dir, "ordinary", 1);
    const std::string fresh = writeRandomProgram(dir, "fresh", 2);
    const auto ordinaryRun = run(ordinary);
    const auto freshRun = run(fresh);
    std::vector<std::string> large;
    std::vector<std::unique_ptr<TestSupport::RunningProgram>> largeRuns;
    for (int i = 0; i < 4; ++i) {
        large.push_back(writeSparseProgram(dir, "large" + std::to_string(i), kGiB));
        largeRuns.push_back(run(large.back()));
    }
    ASSERT_TRUE(sink.start());
    sink.postTelemetry(processRecord(*ordinaryRun, ordinary));
    ASSERT_TRUE(downstream.waitForRecords(1));

    std::vector<std::shared_ptr<abschema::TelemData>> largeRecords;
    for (std::size_t i = 0; i < large.size(); ++i) {
        largeRecords.push_back(processRecord(*largeRuns[i], large[i]));
        sink.postTelemetry(largeRecords.back());
    }
    std::vector<std::shared_ptr<abschema::TelemData>> ordinaryRecords;
    for (int i = 0; i < 2000; ++i) {
        ordinaryRecords.push_back(processRecord(*ordinaryRun, ordinary));
        sink.postTelemetry(ordinaryRecords.back());
    }
    // Not hashed yet, but small: its digest is not queued behind the large files.
    auto freshRecord = processRecord(*freshRun, fresh);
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
    clock.advanceNs(kDigestWaitNs + 1);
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

// A running program whose file changed status since its execution takes the digest made while
// it ran the file, and only then: once it has ended, the file might have been rewritten while it
// was read.
TEST_F(ProcessSinkWorker,
       AChangedRunningProgramTakesItsDigestOnlyIfItStillRunsWhenTheDigestIsMade) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(sink.start());
    for (const bool endsWhileRead : {false, true}) {
        SCOPED_TRACE(endsWhileRead ? "ends while its file is read" : "runs on");
        const std::string name = endsWhileRead ? "ended" : "running";
        const std::string path = writeSparseProgram(dir, name, kGiB / 4);
        auto program = run(path);
        struct statx sx {};
        ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx), 0);
        ASSERT_NE(sx.stx_mask & STATX_BTIME, 0u) << "no birth times here";
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        auto record = processRecord(*program, path);
        record->target.exeChangeTime =
            sx.stx_ctime.tv_sec * 1'000'000'000ULL + sx.stx_ctime.tv_nsec;
        record->eventTime = (sx.stx_btime.tv_sec + 2) * 1'000'000'000ULL;
        const uint64_t missesBefore = hashes.getStatistics().misses;
        const std::size_t recordsBefore = downstream.records().size();
        sink.postTelemetry(record);
        for (int i = 0; i < 500 && hashes.getStatistics().misses == missesBefore; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(hashes.getStatistics().misses, missesBefore + 1)
            << "the digest was not asked for";
        if (endsWhileRead) {
            program->stop();
        }
        ASSERT_TRUE(downstream.waitForRecords(recordsBefore + 1, 60s));
        if (endsWhileRead) {
            EXPECT_THAT(record->target.exeSha256, IsEmpty());
            EXPECT_EQ(hashes.getStatistics().computations, 2u) << "the digest was made";
        } else {
            EXPECT_EQ(record->target.exeSha256, [&] {
                std::string hex;
                EXPECT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, hex), 0);
                return hex;
            }());
        }
    }
    ASSERT_TRUE(sink.stop());
}

// Two processes run one program whose file changes status between the checks of their records:
// the second record waits for the digest asked for by the first, made of the file in its earlier
// status. The bytes read while the first process ran the file throughout are those the second
// runs, as long as each ran it from its check to the digest's end.
TEST_F(ProcessSinkWorker, ARecordWaitingForADigestOfTheFileInAnotherStatusTakesItWhileBothRun) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool changedFirst;  // the file's status changed before the first record's check too
        bool firstEnds;     // the process whose record asked for the digest ends while it is read
        bool secondEnds;    // the process of the record waiting behind it ends then
        bool firstTakes;
        bool secondTakes;
        // The reader's process executed a program after its check, as one that leaves its
        // program and runs it again, rewritten meanwhile, would: it keeps its start, but it did
        // not run the file throughout, which the capture tells.
        bool readerExecutes = false;
    };
    const Case cases[] = {
        {"both run on", true, false, false, true, true},
        {"changed only after the first check", false, false, false, true, true},
        {"the reader ends", true, true, false, false, false},
        {"the waiting one ends", true, false, true, true, false},
        {"the reader executed since its check", true, false, false, false, false, true},
    };
    ASSERT_TRUE(sink.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeSparseProgram(dir, c.name, kGiB / 8);
        std::string digest;
        ASSERT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, digest), 0);
        auto first = run(path);
        auto second = run(path);
        struct statx sx {};
        ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx), 0);
        ASSERT_NE(sx.stx_mask & STATX_BTIME, 0u) << "no birth times here";
        const auto recordOf = [&](const TestSupport::RunningProgram& program) {
            auto record = processRecord(program, path);
            record->target.exeChangeTime =
                sx.stx_ctime.tv_sec * 1'000'000'000ULL + sx.stx_ctime.tv_nsec;
            record->eventTime = (sx.stx_btime.tv_sec + 2) * 1'000'000'000ULL;
            return record;
        };
        auto firstRecord = recordOf(*first);
        auto secondRecord = recordOf(*second);
        const std::size_t recordsBefore = downstream.records().size();
        const uint64_t missesBefore = hashes.getStatistics().misses;
        const uint64_t computationsBefore = hashes.getStatistics().computations;
        const auto waitForMisses = [&](uint64_t misses) {
            for (int i = 0; i < 500 && hashes.getStatistics().misses < misses; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            return hashes.getStatistics().misses;
        };
        if (c.changedFirst) {
            ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        }
        sink.postTelemetry(firstRecord);
        ASSERT_EQ(waitForMisses(missesBefore + 1), missesBefore + 1) << "no digest asked for";
        ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
        sink.postTelemetry(secondRecord);
        ASSERT_EQ(waitForMisses(missesBefore + 2), missesBefore + 2) << "not checked";
        ASSERT_EQ(hashes.getStatistics().computations, computationsBefore)
            << "the digest was made too soon";
        if (c.readerExecutes) {
            history.noteExecution(first->pid(), history.now());
        }
        if (c.firstEnds) {
            first->stop();
        }
        if (c.secondEnds) {
            second->stop();
        }
        ASSERT_TRUE(downstream.waitForRecords(recordsBefore + 2, 60s));
        EXPECT_EQ(firstRecord->target.exeSha256, c.firstTakes ? digest : "");
        EXPECT_EQ(secondRecord->target.exeSha256, c.secondTakes ? digest : "");
        // The file's status moved during the read: without a reader that ran it throughout, the
        // bytes read give no digest at all.
        EXPECT_EQ(hashes.getStatistics().computations, computationsBefore + (c.firstEnds ? 0 : 1))
            << "one digest for both";
    }
    ASSERT_TRUE(sink.stop());
}

// The digest worker's queue is bounded, and closed once the worker stops: a request it cannot
// keep is refused, so the caller sends its record on without waiting for a digest.
TEST(DigestWorkerQueue, RequestsBeyondTheBoundOrAfterTheStopAreRefused) {
    TempDir dir;
    std::string paths[4];
    for (int i = 0; i < 4; ++i) {
        paths[i] = (dir / ("file" + std::to_string(i))).string();
        std::ofstream(paths[i]) << "content " << i;
    }
    HashCache hashes(Agent::Clock::system());
    DigestWorker worker(hashes, FileHashType::SHA256, 2, [](DigestWorker::Done&&) {});
    // Not started: nothing leaves the queue.
    EXPECT_TRUE(worker.request(fileToHash(paths[0])));
    EXPECT_TRUE(worker.request(fileToHash(paths[1])));
    EXPECT_TRUE(worker.request(fileToHash(paths[0]))) << "one digest serves both requests";
    EXPECT_FALSE(worker.request(fileToHash(paths[2]))) << "the queue holds two";

    worker.stop();
    EXPECT_FALSE(worker.request(fileToHash(paths[3]))) << "a stopped worker takes no request";
}

// A file asked for again as soon as its digest is known is hashed again: the digest that was
// under way is over, and a request taken for it would never be answered.
TEST(DigestWorkerTest, AFileAskedForOnceItsDigestIsKnownIsHashedAgain) {
    const TestSupport::Watchdog watchdog;
    using namespace std::chrono_literals;
    TempDir dir;
    const std::string path = TestSupport::writeSleepProgram((dir / "program").string());
    HashCache hashes(Agent::Clock::system());
    const auto toHash = [&] { return fileToHash(path); };
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    bool askedAgain = false;
    DigestWorker* self = nullptr;
    DigestWorker worker(hashes, FileHashType::SHA256, 4, [&](DigestWorker::Done&& done) {
        EXPECT_TRUE(done.ok);
        std::lock_guard<std::mutex> lock(mutex);
        if (++completions == 1) {
            // Where the process sink would ask: on hearing of the completion.
            askedAgain = self->request(toHash());
        }
        changed.notify_all();
    });
    self = &worker;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(worker.request(toHash()));
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return completions == 2; })) << completions;
    EXPECT_TRUE(askedAgain);
    lock.unlock();
    worker.stop();
}

// A digest given up while in progress gives no completion: a file asked for again before the
// worker has noticed that it gave up is hashed anew, else its request would never be answered
// and the records waiting for it would go on late without their digest.
TEST(DigestWorkerTest, AFileAskedForAgainRightAfterItsDigestWasGivenUpIsHashedAnew) {
    const TestSupport::Watchdog watchdog;
    using namespace std::chrono_literals;
    TempDir dir;
    // Large enough to be still in progress well after its first mebibytes were read, small
    // enough to be hashed in moments on a loaded host.
    const std::string path = writeSparseProgram(dir, "large", kGiB / 8);
    const std::string smallPath = (dir / "small").string();
    std::ofstream(smallPath) << "small";
    HashCache hashes(Agent::Clock::system());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HashCacheKey> finished;
    DigestWorker worker(hashes, FileHashType::SHA256, 4, [&](DigestWorker::Done&& done) {
        EXPECT_TRUE(done.ok);
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(done.key);
        changed.notify_all();
    });
    ASSERT_TRUE(worker.start());
    // The bytes read by this process tell that the digest is under way (a sparse file reads as
    // zeroes at memory speed, so it is well before its end).
    const auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string name;
        uint64_t value = 0;
        while (io >> name >> value) {
            if (name == "rchar:") {
                return value;
            }
        }
        return uint64_t{0};
    };
    const uint64_t before = bytesRead();
    ExecutedFileToHash first = fileToHash(path);
    const HashCacheKey key = first.key;
    ASSERT_TRUE(worker.request(std::move(first)));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return bytesRead() > before + (4 << 20); }, 60s));
    worker.forget(key);
    ASSERT_TRUE(worker.request(fileToHash(path)));

    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return !finished.empty(); }))
        << "the request made after the digest was given up was never answered";
    lock.unlock();
    // A later request tells whether the first digest was really given up: had it ended before
    // the test could give it up, both digests of the large file come before this one.
    ExecutedFileToHash small = fileToHash(smallPath);
    const HashCacheKey smallKey = small.key;
    ASSERT_TRUE(worker.request(std::move(small)));
    lock.lock();
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] {
        return std::find(finished.begin(), finished.end(), smallKey) != finished.end();
    }));
    const std::vector<HashCacheKey> seen = finished;
    lock.unlock();
    worker.stop();
    if (seen.size() == 3) {
        GTEST_SKIP() << "the first digest ended before the test gave it up: the host was too "
                        "slow to show the race";
    }
    EXPECT_TRUE(seen == (std::vector<HashCacheKey>{key, smallKey})) << seen.size();
}

// A file opened for its digest and rewritten in place before the worker reads it (the worker busy
// elsewhere) gives no digest and no entry: its bytes are not those of the status taken at the
// open. An untouched file queued beside it gets its digest, and so does the file of a program that
// runs it throughout, whose mode changed meanwhile (nobody can write to it), though not kept.
TEST(DigestWorkerTest, AFileRewrittenAfterItWasOpenedGivesNoDigest) {
    const TestSupport::Watchdog watchdog;
    using namespace std::chrono_literals;
    TempDir dir;
    HashCache hashes(Agent::Clock::system());
    const auto toHash = fileToHash;
    const struct {
        const char* name;
        bool truncate;  // else one pwrite of the same bytes' length
        bool rewrite;
        bool chmodWhileRun;
    } cases[] = {
        {"untouched", false, false, false},
        {"rewritten with pwrite", false, true, false},
        {"truncated and written anew", true, true, false},
        {"its mode changed while its program runs", false, false, true},
    };
    std::vector<std::unique_ptr<TestSupport::RunningProgram>> programs;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DigestWorker::Done> done;
    DigestWorker worker(hashes, FileHashType::SHA256, 4, [&](DigestWorker::Done&& finished) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(std::move(finished));
        changed.notify_all();
    });
    std::map<std::string, HashCacheKey> keys;
    std::map<std::string, std::string> oldDigests;
    for (const auto& c : cases) {
        const std::string path = TestSupport::writeSleepProgram((dir / c.name).string(), "old");
        ASSERT_EQ(FSUtils::hashFile(path, FileHashType::SHA256, oldDigests[c.name]), 0);
        if (c.chmodWhileRun) {
            programs.push_back(run(path));
        }
        ExecutedFileToHash file = toHash(path);
        keys[c.name] = file.key;
        if (c.chmodWhileRun) {
            file.reader = {true, programs.back()->pid(),
                           HashCache::processStartTicks(programs.back()->pid()), file.key};
            ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        }
        // Queued before the worker runs, as behind a long digest.
        ASSERT_TRUE(worker.request(std::move(file)));
        if (c.rewrite) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (c.truncate ? O_TRUNC : 0));
            ASSERT_GE(fd, 0);
            const off_t at = static_cast<off_t>(std::filesystem::file_size("/bin/sleep"));
            if (c.truncate) {
                std::ifstream in("/bin/sleep", std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                bytes += "new";
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                          static_cast<ssize_t>(bytes.size()));
            } else {
                ASSERT_EQ(::pwrite(fd, "new", 3, at), 3);
            }
            ::close(fd);
        }
    }
    ASSERT_TRUE(worker.start());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done.size() == std::size(cases); }))
        << done.size();
    lock.unlock();
    worker.stop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(done.begin(), done.end(),
                                        [&](const auto& d) { return d.key == keys[c.name]; });
        ASSERT_NE(found, done.end());
        EXPECT_EQ(found->ok, !c.rewrite);
        if (found->ok) {
            EXPECT_EQ(found->entry.hexDigest, oldDigests[c.name]);
        }
    }
    // The untouched file's only.
    EXPECT_EQ(hashes.getStatistics().entries, 1u);
}

// A file above the size limit costs no read at all; a digest in progress that no record waits
// for any more is given up, so the next file's digest need not wait for it.
TEST_F(ProcessSinkWorker, HashingIsBoundedBySizeAndGivenUpWhenNoRecordWaits) {
    using namespace std::chrono_literals;
    HashCache limited(clock, true, HashCacheLimits{kGiB, 1024});
    ProcessSinkImpl bounded(downstream, tagger, limited, history, clock);
    const std::string huge = writeSparseProgram(dir, "huge", 64 * kGiB);
    const std::string endless = writeSparseProgram(dir, "endless", 200 * kGiB);
    const std::string tool = writeSparseProgram(dir, "tool", 20 << 20);
    const auto hugeRun = run(huge);
    const auto endlessRun = run(endless);
    const auto toolRun = run(tool);
    ASSERT_TRUE(bounded.start());
    ASSERT_TRUE(sink.start());

    auto hugeRecord = processRecord(*hugeRun, huge);
    bounded.postTelemetry(hugeRecord);
    // The manual clock stands still: a record that waited for a digest would never go on.
    ASSERT_TRUE(downstream.waitForRecords(1, 60s)) << "never waits for a digest";
    EXPECT_THAT(hugeRecord->target.exeSha256, IsEmpty());
    EXPECT_EQ(limited.getStatistics().computations, 0u);
    EXPECT_EQ(limited.getStatistics().misses, 0u);

    // Hashing 200 GiB takes minutes; its record waits as long as a record may and goes on.
    auto endlessRecord = processRecord(*endlessRun, endless);
    sink.postTelemetry(endlessRecord);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return hashes.getStatistics().misses != 0; }, 60s));
    ASSERT_EQ(hashes.getStatistics().misses, 1u);
    // Its wait starts a moment after the miss, when the sink files it: on a loaded host the clock
    // may move before that, so it moves again until the record goes on.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            clock.advanceNs(kDigestWaitNs + 1);
            return downstream.waitForRecords(2, 1s);
        },
        60s));
    EXPECT_THAT(endlessRecord->target.exeSha256, IsEmpty());
    // The next large file is hashed at once, not behind the one nobody waits for.
    auto toolRecord = processRecord(*toolRun, tool);
    sink.postTelemetry(toolRecord);
    // 20 MiB take a fraction of a second; the 200 GiB ahead of it would take minutes.
    ASSERT_TRUE(downstream.waitForRecords(3, 60s));
    EXPECT_EQ(toolRecord->target.exeSha256, [&] {
        std::string hex;
        EXPECT_EQ(FSUtils::hashFile(tool, FileHashType::SHA256, hex), 0);
        return hex;
    }());
    ASSERT_TRUE(bounded.stop());
    ASSERT_TRUE(sink.stop());
}

// A stop waits a grace for the digests its records need; records posted meanwhile (the capture
// hands on what it read up to its own stop) are handed on too, none lost.
TEST_F(ProcessSinkWorker, RecordsPostedWhileTheStopWaitsForDigestsAreHandedOn) {
    using namespace std::chrono_literals;
    const std::string endless = writeSparseProgram(dir, "endless", 200 * kGiB);
    const auto endlessRun = run(endless);
    ASSERT_TRUE(sink.start());
    sink.postTelemetry(processRecord(*endlessRun, endless));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return hashes.getStatistics().misses != 0; }, 60s));

    // The grace is counted on the manual clock, which stands still until the test moves it.
    std::atomic<pid_t> stopper{0};
    auto stopped = std::async(std::launch::async, [&] {
        stopper = TestSupport::currentThreadId();
        return sink.stop();
    });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return stopper != 0; }, 10s));
    ASSERT_TRUE(TestSupport::waitUntilThreadBlocks(stopper, 10s)) << "the stop never waited";
    std::vector<std::shared_ptr<abschema::TelemData>> late;
    for (int i = 0; i < 20; ++i) {
        late.push_back(processRecord("/opt/late-" + std::to_string(i)));
        sink.postTelemetry(late.back());
        std::this_thread::sleep_for(10ms);
    }
    while (stopped.wait_for(10ms) != std::future_status::ready) {
        clock.advanceNs(1'000'000'000);
    }
    EXPECT_TRUE(stopped.get());

    const auto records = downstream.records();
    for (const auto& record : late) {
        EXPECT_NE(std::find(records.begin(), records.end(), record), records.end())
            << record->asProcessEvent()->target.exePath << " was lost";
    }
    EXPECT_EQ(records.size(), 1u + late.size());
}

TEST(ProcessSinkStop, EveryRecordGoesOnAndDigestsThatCannotFinishAreAbandoned) {
    using namespace std::chrono_literals;
    TempDir dir;
    HashCache hashes(Agent::Clock::system(), true, HashCacheLimits{256 * kGiB, 1024});
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    ProcessSinkImpl::Settings settings;
    settings.digestWait = 60s;
    settings.stopGrace = 300ms;
    TestSupport::FakeExecHistory history;
    ProcessSinkImpl sink(downstream, tagger, hashes, history, Agent::Clock::system(), settings);

    const std::string small = writeRandomProgram(dir, "small");
    const auto smallRun = run(small);
    std::vector<std::unique_ptr<TestSupport::RunningProgram>> largeRuns;
    std::vector<std::shared_ptr<abschema::TelemData>> largeRecords;
    std::vector<std::shared_ptr<abschema::TelemData>> smallRecords;
    for (int i = 0; i < 10; ++i) {
        const std::string large = writeSparseProgram(dir, "large" + std::to_string(i), kGiB);
        largeRuns.push_back(run(large));
        largeRecords.push_back(processRecord(*largeRuns.back(), large));
    }
    for (int i = 0; i < 500; ++i) {
        smallRecords.push_back(processRecord(*smallRun, small));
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

namespace {

// The record of the execution, at `eventTime`, of a running program whose file the sink takes
// through the process's link.
std::shared_ptr<abschema::ProcessEventData> linkedRecord(const TestSupport::RunningProgram& program,
                                                         const std::string& executable,
                                                         uint64_t eventTime) {
    auto record = processRecord(program, executable);
    record->eventTime = eventTime;
    return record;
}

// The capture's history as the fake tells it, with one thing more: each question of the sink's
// clock while the test has armed `onNow` runs it, on the worker's thread. The sink asks the clock
// as it takes records from the queue and again, within their group, as it hands on a record whose
// digest the capture must still confirm.
class HookedExecHistory final : public ExecHistory {
public:
    uint64_t now() const override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = onNow_;
        }
        if (hook) {
            hook();
        }
        return history_.now();
    }
    bool waitForRead(uint64_t until, std::chrono::milliseconds wait) override {
        return history_.waitForRead(until, wait);
    }
    bool executedSince(int64_t pid, uint64_t since, uint64_t until) const override {
        return history_.executedSince(pid, since, until);
    }
    void arm(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onNow_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;  // guards onNow_
    std::function<void()> onNow_;
    TestSupport::FakeExecHistory history_;
};

// A stop asked for while a storm's batch is judged ends the judging there: the rest of the batch
// goes on as records still queued do, looked up only within the stop's grace (none here), so that
// the stop ends within its bound however large the batch.
TEST_F(ProcessSinkWorker, AStopDuringABatchLeavesTheRestToTheStopsGrace) {
    const std::string program = TestSupport::writeSleepProgram((dir / "program").string());
    const auto running = run(program);
    HookedExecHistory caseHistory;
    RecordingSink caseDownstream;
    ProcessSinkImpl::Settings settings;
    settings.stopGrace = std::chrono::milliseconds(0);
    ProcessSinkImpl caseSink(caseDownstream, tagger, hashes, caseHistory, clock, settings);
    constexpr int kRecords = 50;
    for (int i = 0; i < kRecords; ++i) {
        caseSink.postTelemetry(processRecord(*running, program));
    }
    // At the clock's first question, as the batch is taken: the stop is asked for, on another
    // thread, and the worker goes on once it has been.
    std::atomic<int> questions{0};
    std::future<bool> stopped;
    caseHistory.arm([&] {
        if (++questions == 1) {
            stopped = std::async(std::launch::async, [&] { return caseSink.stop(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    ASSERT_TRUE(caseSink.start());
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return questions.load() >= 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(stopped.valid());
    ASSERT_TRUE(stopped.get());
    EXPECT_EQ(caseDownstream.records().size(), static_cast<size_t>(kRecords));
    // None was judged before the stop: all went on without a digest.
    EXPECT_EQ(caseSink.getStatistics().digestsAbandoned, static_cast<uint64_t>(kRecords));
}

// The records taken from the queue together are judged against the mount table as it stood at the
// first's query, which is asked once for them all. Where a mount that a verdict of the group was
// judged from left before the last was judged, its file system may have gone and its device gone
// to another, so no record of the group keeps a digest, neither one found in the cache nor one
// that waits for its file to be read. A mount of something else, made and gone meanwhile, leaves
// the group standing. The table changes here between the two records, from within the group, at
// each question of the clock: a tmpfs mounted or unmounted, or a second mount of the programs' own
// file system, made before the group, unmounted once the first record was judged.
TEST_F(ProcessSinkWorker, NoRecordOfAGroupKeepsADigestWhenTheMountTableChangedWhileItWasJudged) {
    const std::string cached = TestSupport::writeSleepProgram((dir / "cached").string(), "cached");
    const std::string read = TestSupport::writeSleepProgram((dir / "read").string(), "read");
    std::string cachedDigest, readDigest;
    ASSERT_EQ(FSUtils::hashFile(cached, FileHashType::SHA256, cachedDigest), 0);
    ASSERT_EQ(FSUtils::hashFile(read, FileHashType::SHA256, readDigest), 0);
    const auto runsCached = run(cached);
    const auto runsRead = run(read);
    const std::string point = (dir / "point").string();
    const std::string again = (dir / "again").string();
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(again.c_str(), 0755), 0);
    TestSupport::Mounts mounts;
    mounts.points.push_back(point);
    mounts.points.push_back(again);
    enum class Change { None, Unrelated, ProgramsOwn };
    // One group each time: the two records are queued before the worker starts.
    const auto judge = [&](Change change) -> std::vector<std::string> {
        HashCache cache{clock, true, HashCacheLimits{}};
        // Found in the cache, the first record goes on at once, asking the clock.
        EXPECT_TRUE(cache.lookup(cached, FileHashType::SHA256, nullptr));
        RecordingSink caseDownstream;
        HookedExecHistory caseHistory;
        std::atomic<int> changes{0};
        std::atomic<bool> mounted{false};
        std::atomic<int> questions{0};
        if (change == Change::ProgramsOwn) {
            EXPECT_EQ(::mount(dir.path().c_str(), again.c_str(), nullptr, MS_BIND, nullptr), 0);
            mounted = true;
            // Not at the group's first question, which comes before the first record is judged:
            // a mount gone by then is one that no verdict of the group rests on.
            caseHistory.arm([&] {
                if (++questions >= 2 && mounted && ::umount2(again.c_str(), MNT_DETACH) == 0) {
                    mounted = false;
                    ++changes;
                }
            });
        } else if (change == Change::Unrelated) {
            caseHistory.arm([&] {
                if (mounted ? ::umount2(point.c_str(), MNT_DETACH) == 0
                            : ::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") == 0) {
                    mounted = !mounted;
                    ++changes;
                }
            });
        }
        ProcessSinkImpl caseSink(caseDownstream, tagger, cache, caseHistory, clock);
        const auto first = processRecord(*runsCached, cached);
        const auto second = processRecord(*runsRead, read);
        caseSink.postTelemetry(first);
        caseSink.postTelemetry(second);
        EXPECT_TRUE(caseSink.start());
        EXPECT_TRUE(caseDownstream.waitForRecords(2));
        EXPECT_TRUE(caseSink.stop());
        EXPECT_EQ(changes.load() >= (change == Change::Unrelated ? 2 : 1), change != Change::None)
            << "the table changed " << changes << " times";
        if (mounted) {
            EXPECT_EQ(::umount2((change == Change::Unrelated ? point : again).c_str(), MNT_DETACH),
                      0);
        }
        EXPECT_EQ(cache.getStatistics().hits, 1u)
            << "the first record's digest came from the cache";
        return {first->target.exeSha256, second->target.exeSha256};
    };
    // This process's mount table is the host's: a mount by anyone else within the group's few
    // milliseconds voids it where the table is read as text, so the group left alone is tried a
    // few times.
    const std::vector<std::string> digests = {cachedDigest, readDigest};
    std::vector<std::string> leftAlone;
    for (int attempt = 0; attempt < 3 && leftAlone != digests; ++attempt) {
        leftAlone = judge(Change::None);
    }
    EXPECT_EQ(leftAlone, digests);
    EXPECT_EQ(judge(Change::ProgramsOwn), (std::vector<std::string>{"", ""}));
    if (!ExecutableProof::MountTable::agent().followsMountsById()) {
        GTEST_SKIP() << "the kernel does not list mounts by unique id: every change voids a group";
    }
    std::vector<std::string> unrelated;
    for (int attempt = 0; attempt < 3 && unrelated != digests; ++attempt) {
        unrelated = judge(Change::Unrelated);
    }
    EXPECT_EQ(unrelated, digests) << "a mount of another file system";
}

}  // namespace

// The file behind a process's link is its record's executable only when the capture saw that
// process execute nothing after the record's execution up to the end of the read: an execution
// attempt later than it (even by a nanosecond) takes the digest away, earlier ones and those after
// the read do not.
TEST_F(ProcessSinkWorker, ADigestThroughTheLinkIsKeptOnlyWhenTheProcessExecutedNothingSince) {
    const std::string program = TestSupport::writeSleepProgram((dir / "linked").string());
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(program, FileHashType::SHA256, digest), 0);
    const auto running = run(program);
    constexpr uint64_t kExecuted = 1'700'000'000'000'000'000;
    struct Case {
        const char* name;
        uint64_t laterExecution;  // 0: none
        bool keepsDigest;
    };
    // Later than the end of any read: the clock of the fake history is the real one.
    constexpr uint64_t kAfterTheRead = ~uint64_t{0} - 1;
    const Case cases[] = {
        {"none", 0, true},
        {"before its own", kExecuted - 1, true},
        {"its own", kExecuted, true},
        {"one after", kExecuted + 1, false},
        {"long after", kExecuted + 3'600'000'000'000, false},
        {"after the read ended", kAfterTheRead, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeExecHistory caseHistory;
        if (c.laterExecution != 0) {
            caseHistory.noteExecution(running->pid(), c.laterExecution);
        }
        RecordingSink caseDownstream;
        ProcessSinkImpl caseSink(caseDownstream, tagger, hashes, caseHistory, clock);
        ASSERT_TRUE(caseSink.start());
        // Twice: once through a digest made for it, once from the cache.
        const auto first = linkedRecord(*running, program, kExecuted);
        const auto second = linkedRecord(*running, program, kExecuted);
        caseSink.postTelemetry(first);
        ASSERT_TRUE(caseDownstream.waitForRecords(1));
        caseSink.postTelemetry(second);
        ASSERT_TRUE(caseDownstream.waitForRecords(2));
        ASSERT_TRUE(caseSink.stop());
        for (const auto& record : {first, second}) {
            EXPECT_EQ(record->target.exeSha256, c.keepsDigest ? digest : "");
            EXPECT_EQ(record->entropy != 0.0, c.keepsDigest);
        }
        EXPECT_GT(caseHistory.waits(), 0);
        EXPECT_EQ(caseSink.getStatistics().digestsLate, 0u);
    }
}

// A process gone before its record is checked is answered by the file at its path only on the
// device its exec event gave: that is the kernel's word at the exec itself, so what the process
// executed later does not matter and the record need not wait for the capture to read on. Another
// device gives nothing, and so does an unknown one, even for a file of root's alone that root ran.
TEST_F(ProcessSinkWorker, AFileFoundByPathStandsOnlyOnTheDeviceTheProcessRanItFrom) {
    const std::string program = TestSupport::writeSleepProgram((dir / "gone").string());
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(program, FileHashType::SHA256, digest), 0);
    TestSupport::RunningProgram ran({program, "600"});
    ASSERT_GT(ran.pid(), 0);
    const uint64_t inode = ran.executableInode();
    const pid_t gone = ran.pid();
    ran.stop();
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    const uint64_t changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                             static_cast<uint64_t>(st.st_ctim.tv_nsec);
    const uint64_t device = static_cast<uint64_t>(st.st_dev);
    // Run two seconds after its last change.
    const uint64_t executed = changed + 2'000'000'000;
    // The mount it ran through, the one it is found through.
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, program.c_str(), 0, KernelMounts::kStatxUniqueMountId, &sx), 0);
    ASSERT_NE(sx.stx_mask & KernelMounts::kStatxUniqueMountId, 0u);
    const uint64_t mount = sx.stx_mnt_id;
    struct Case {
        const char* name;
        uint64_t device;
        uint64_t laterExecution;  // 0: none
        uint32_t uid;
        bool keepsDigest;
        uint64_t mount;
    };
    const Case cases[] = {
        {"its device", device, 0, 65534, true, mount},
        {"its device, an execution right after its own", device, executed + 1, 65534, true, mount},
        {"device not known", 0, 0, 65534, false, mount},
        {"device not known, root's file run by root", 0, 0, 0, false, mount},
        {"another device", device + 1, 0, 0, false, mount},
        {"its device, the mount it ran through not known", device, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeExecHistory caseHistory;
        if (c.laterExecution != 0) {
            caseHistory.noteExecution(gone, c.laterExecution);
        }
        // The capture has read nothing: a record that waited for it would go on without its
        // digest.
        caseHistory.readThrough(0);
        RecordingSink caseDownstream;
        HashCache caseHashes{clock, true, HashCacheLimits{}};
        ProcessSinkImpl caseSink(caseDownstream, tagger, caseHashes, caseHistory, clock);
        ASSERT_TRUE(caseSink.start());
        // Twice: once through a digest made for it, once from the cache.
        std::vector<std::shared_ptr<abschema::ProcessEventData>> records;
        for (int i = 0; i < 2; ++i) {
            auto record = processRecord(program);
            record->eventTime = executed;
            record->target.pid = gone;
            record->target.exeInode = inode;
            record->target.exeChangeTime = changed;
            record->target.exeView = abschema::ExecutableView::Agent;
            record->target.exeDevice = c.device;
            record->target.exeMountId = c.mount;
            record->target.uid = c.uid;
            records.push_back(record);
            caseSink.postTelemetry(record);
            ASSERT_TRUE(caseDownstream.waitForRecords(records.size()));
        }
        ASSERT_TRUE(caseSink.stop());
        for (const auto& record : records) {
            EXPECT_EQ(record->target.exeSha256, c.keepsDigest ? digest : "");
        }
        EXPECT_EQ(caseSink.getStatistics().digestsLate, 0u);
    }
}

// Until the capture has read past the end of its read, a record whose file came through the link
// waits, and the records handed on after it wait behind it; once the capture has read that far
// they go on in order, the digest kept. A capture that never gets there lets the record go on
// without the digest once it may wait no longer, counted late.
TEST_F(ProcessSinkWorker, ARecordThroughTheLinkWaitsInOrderForTheCaptureToReadPastItsRead) {
    using namespace std::chrono_literals;
    const std::string program = TestSupport::writeSleepProgram((dir / "linked").string());
    std::string digest;
    ASSERT_EQ(FSUtils::hashFile(program, FileHashType::SHA256, digest), 0);
    const auto running = run(program);
    ASSERT_TRUE(sink.start());
    // Its digest cached, a record of it is decided at once.
    sink.postTelemetry(linkedRecord(*running, program, 1));
    ASSERT_TRUE(downstream.waitForRecords(1));

    history.readThrough(0);
    const auto linked = linkedRecord(*running, program, 1);
    const auto behind = processRecord("");
    int asked = history.waits();
    sink.postTelemetry(linked);
    sink.postTelemetry(behind);
    // The capture reads on only once the sink has asked it more than once: the record waited.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return history.waits() >= asked + 3; }, 10s));
    history.readThrough(history.now());
    ASSERT_TRUE(downstream.waitForRecords(3));
    EXPECT_THAT(downstream.records(), ElementsAre(testing::_, linked, behind));
    EXPECT_EQ(linked->target.exeSha256, digest);

    history.readThrough(0);
    const auto unanswered = linkedRecord(*running, program, 1);
    asked = history.waits();
    sink.postTelemetry(unanswered);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return history.waits() >= asked + 2; }, 10s));
    clock.advanceNs(ProcessSinkImpl::Settings{}.digestWait.count() * 1'000'000 + 1);
    ASSERT_TRUE(downstream.waitForRecords(4));
    EXPECT_EQ(unanswered->target.exeSha256, "");
    EXPECT_EQ(sink.getStatistics().digestsLate, 1u);
    ASSERT_TRUE(sink.stop());
}
