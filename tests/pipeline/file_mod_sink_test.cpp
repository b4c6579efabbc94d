/*
 * Tests the file-modification sink. FileModSinkImpl::removeDuplicates folds repeated records
 * within one batch. flushTo packs queued file records into batch records of at most 32 for the
 * sink it is given, tagging entries and hashing them where asked, and writes log lines. The worker
 * started by start() flushes on a period, flushes early when the queue reaches its bound, and
 * flushes once more at stop(). Records are built by fileRecord and posted with postTelemetry;
 * RecordingSink keeps what is posted, and entriesOf flattens its batch records back into file
 * records so counts and order can be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/sinks/file_mod_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "shared/clock.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using TestSupport::RecordingSink;
using TestSupport::TempDir;

using Records = std::list<std::shared_ptr<abschema::TelemData>>;

// Sets only the fields that duplicate detection and batching look at; the defaults give every
// record the same path, device 7 and process key 9, so two calls differing in operation or inode
// differ in nothing else.
std::shared_ptr<abschema::FileEventData> fileRecord(int32_t operation, uint64_t inode,
                                                    std::string path = "/etc/passwd",
                                                    uint64_t device = 7, uint64_t processKey = 9) {
    auto record = std::make_shared<abschema::FileEventData>();
    record->operation = operation;
    record->inode = inode;
    record->device = device;
    record->processKey = processKey;
    record->path = std::move(path);
    return record;
}

// The file records inside the batches posted to `sink`, in order.
std::vector<std::shared_ptr<abschema::FileEventData>> entriesOf(const RecordingSink& sink) {
    std::vector<std::shared_ptr<abschema::FileEventData>> entries;
    for (const auto& record : sink.records()) {
        // asFileEvent() is used without a check, so every record the sink under test posts must be
        // a batch record.
        for (const auto& entry : record->asFileEvent()->batch) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// One table row: the records handed to removeDuplicates together, and how many of them must remain
// afterwards.
struct DuplicateCase {
    const char* name;
    std::vector<std::shared_ptr<abschema::FileEventData>> records;
    size_t kept;
};

TEST(FileModSinkDuplicates, OnlyRepeatedOpensAndCreatesAreDropped) {
    // Each row changes one field against a repeat; in these rows two records fold only when
    // operation, inode, path, device and process key all match and the operation is one of the
    // open-for-read, open-for-write or create codes, so the unlink row keeps both.
    const std::vector<DuplicateCase> cases = {
        {"same open for read twice", {fileRecord(18, 5), fileRecord(18, 5)}, 1},
        {"same open for write twice", {fileRecord(15, 5), fileRecord(15, 5)}, 1},
        {"same create twice", {fileRecord(1, 5), fileRecord(1, 5)}, 1},
        {"unlink twice", {fileRecord(3, 5), fileRecord(3, 5)}, 2},
        {"read then write", {fileRecord(18, 5), fileRecord(15, 5)}, 2},
        {"other process", {fileRecord(18, 5, "/a", 7, 9), fileRecord(18, 5, "/a", 7, 10)}, 2},
        {"other device", {fileRecord(18, 5, "/a", 7, 9), fileRecord(18, 5, "/a", 8, 9)}, 2},
        // An inode freed by an unlink is handed to the next file created; within one flush the
        // same inode under another path is another file.
        {"same inode, other path", {fileRecord(15, 5, "/a"), fileRecord(15, 5, "/b")}, 2},
        {"same inode, same path", {fileRecord(15, 5, "/a"), fileRecord(15, 5, "/a")}, 1},
        {"no inode, same path", {fileRecord(18, 0, "/a"), fileRecord(18, 0, "/a")}, 1},
        {"no inode, other path", {fileRecord(18, 0, "/a"), fileRecord(18, 0, "/b")}, 2},
        // Device and process key are folded together by XOR in a 64-bit key; distinct records
        // whose folded values meet must both stay.
        {"device and process swapped",
         {fileRecord(18, 5, "/a", 1, 2), fileRecord(18, 5, "/a", 2, 1)},
         2},
        {"device and process xor alike",
         {fileRecord(18, 5, "/a", 3, 0), fileRecord(18, 5, "/a", 1, 2)},
         2},
    };
    for (const auto& c : cases) {
        // removeDuplicates works in place on a std::list, so each case copies its records into a
        // fresh list.
        Records records(c.records.begin(), c.records.end());
        // Each case checks three things: the count left, the count returned as removed (two posted
        // with one kept must report 1), and that the first record, not its repeat, is the one
        // kept.
        const size_t removed = FileModSinkImpl::removeDuplicates(records);
        EXPECT_EQ(records.size(), c.kept) << c.name;
        EXPECT_EQ(removed, c.records.size() - c.kept) << c.name;
        EXPECT_EQ(records.front(), c.records.front()) << c.name << ": the first one stays";
    }
}

TEST(FileModSinkDuplicates, APathHashNeverStandsInForAnInode) {
    // A path-identified record and an inode-identified one are different files whatever numbers
    // their keys reduce to.
    const auto byPath = fileRecord(18, 0, "/a");
    // This inode is the very value std::hash gives for "/a", so a key that put a path's hash where
    // the inode is missing would make the two records equal; expecting 0 removals keeps path-keyed
    // and inode-keyed records apart.
    const auto byInode = fileRecord(18, std::hash<std::string>{}("/a"), "/a");
    Records records{byPath, byInode};
    EXPECT_EQ(FileModSinkImpl::removeDuplicates(records), 0u);
}

// Each test gets a fresh sink whose worker is never started; flushTo is called by hand, so all the
// work happens on the test thread.
class FileModSinkFlush : public ::testing::Test {
protected:
    EventTaggerImpl tagger{true};
    RecordingSink downstream;
    FileModSinkImpl sink{downstream, tagger, Agent::Clock::system()};
};

TEST_F(FileModSinkFlush, PacksRecordsIntoBatchesOf32InQueueOrder) {
    std::vector<std::shared_ptr<abschema::FileEventData>> posted;
    // 70 records give two full batches and a last one (70 = 32 + 32 + 6); distinct inodes keep
    // removeDuplicates from folding any of them.
    for (uint64_t i = 0; i < 70; ++i) {
        posted.push_back(fileRecord(3, 100 + i));
        posted.back()->eventTime = 1000 + i;
        sink.postTelemetry(posted.back());
    }
    RecordingSink target;
    sink.flushTo(target);

    const auto batches = target.records();
    ASSERT_EQ(batches.size(), 3u);
    const std::vector<size_t> sizes = {32, 32, 6};
    size_t next = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
        const auto* batch = batches[i]->asFileEvent();
        ASSERT_NE(batch, nullptr);
        // The batch record itself carries operation 0 and no path; its event time is taken from
        // its first entry.
        EXPECT_EQ(batch->operation, 0);
        EXPECT_TRUE(batch->path.empty());
        ASSERT_EQ(batch->batch.size(), sizes[i]);
        EXPECT_EQ(batch->eventTime, batch->batch.front()->eventTime);
        for (const auto& entry : batch->batch) {
            EXPECT_EQ(entry, posted[next++]);
        }
    }
    // Flushing to `target` must leave the constructor's downstream sink untouched.
    EXPECT_THAT(downstream.records(), IsEmpty()) << "flushTo posts only to the sink it is given";

    // A second flush finds the queue empty, so the count of batches stays at 3.
    sink.flushTo(target);
    EXPECT_EQ(target.records().size(), 3u) << "an empty queue posts nothing";
}

TEST_F(FileModSinkFlush, RefusesRecordsThatAreNotFileRecords) {
    // Neither a process record nor a null pointer may produce a batch, not even an empty one.
    sink.postTelemetry(std::make_shared<abschema::ProcessEventData>());
    sink.postTelemetry(nullptr);
    sink.flushTo(downstream);
    EXPECT_THAT(downstream.records(), IsEmpty());
}

// Duplicates are judged only among the records of one flush: an identical open posted after the
// first flush is sent again, so two entries arrive.
TEST_F(FileModSinkFlush, DuplicateMemoryLastsOneFlush) {
    sink.postTelemetry(fileRecord(18, 5));
    sink.flushTo(downstream);
    sink.postTelemetry(fileRecord(18, 5));
    sink.flushTo(downstream);
    EXPECT_EQ(entriesOf(downstream).size(), 2u);
}

TEST_F(FileModSinkFlush, FilesThatReuseInodesAreAllSent) {
    // Files created, written and removed in a row take turns on a few inode numbers.
    for (int i = 0; i < 20; ++i) {
        // i % 3 cycles inodes 40, 41 and 42 under 20 different paths, so matching on inode alone
        // would fold 17 of them; only the final record repeats both inode and path.
        sink.postTelemetry(fileRecord(15, 40 + i % 3, "/root/f" + std::to_string(i)));
    }
    sink.postTelemetry(fileRecord(15, 40, "/root/f0"));
    sink.flushTo(downstream);
    EXPECT_EQ(entriesOf(downstream).size(), 20u) << "only the repeat of /root/f0 is folded";
}

TEST_F(FileModSinkFlush, TagsEveryRecord) {
    auto deletion = fileRecord(3, 5, "/tmp/payload");
    deletion->executable = "/bin/bash";
    sink.postTelemetry(deletion);
    sink.flushTo(downstream);
    // flushTo tags records in place: the record object the test kept must now hold exactly this
    // one tag.
    EXPECT_THAT(deletion->tags, ElementsAre(263214u));
}

TEST_F(FileModSinkFlush, HashesOnlyTheRegularFilesAskedFor) {
    TempDir dir;
    const std::string regular = (dir / "data.bin").string();
    std::ofstream(regular) << "some content";
    std::string expected;
    // The expected digest comes from FSUtils::hashFile as a string; a return of 0 is taken as
    // success.
    ASSERT_EQ(FSUtils::hashFile(regular, FileHashType::SHA256, expected), 0);
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A regular file asking for a hash, the same file not asking, a path never created, a FIFO and
    // a character device; only the first may get a digest.
    auto wanted = fileRecord(15, 1, regular);
    wanted->hashWanted = true;
    auto notWanted = fileRecord(15, 2, regular);
    auto missing = fileRecord(15, 3, (dir / "gone").string());
    missing->hashWanted = true;
    auto pipe = fileRecord(15, 4, fifo);
    pipe->hashWanted = true;
    auto device = fileRecord(15, 6, "/dev/zero");
    device->hashWanted = true;
    for (const auto& record : {wanted, notWanted, missing, pipe, device}) {
        sink.postTelemetry(record);
    }

    // A FIFO without a writer would block an open or read forever.
    auto flushed = std::async(std::launch::async, [&] { sink.flushTo(downstream); });
    // Twenty seconds bounds the flush, so a sink stuck on the FIFO fails this assertion instead of
    // hanging the test.
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    EXPECT_EQ(wanted->sha256, expected);
    EXPECT_THAT(notWanted->sha256, IsEmpty());
    EXPECT_THAT(missing->sha256, IsEmpty());
    EXPECT_THAT(pipe->sha256, IsEmpty());
    EXPECT_THAT(device->sha256, IsEmpty());
    EXPECT_EQ(entriesOf(downstream).size(), 5u) << "unhashable records are still sent";
}

TEST(FileModSinkLog, ReportsRemovedDuplicatesBatchesAndHashFailures) {
    // logLinesOf runs the lambda and returns the lines logged meanwhile; the assertion below
    // requires that the capture worked.
    const auto lines = TestSupport::logLinesOf([] {
        EventTaggerImpl tagger(true);
        RecordingSink downstream;
        FileModSinkImpl sink(downstream, tagger, Agent::Clock::system());
        // Twenty identical opens for read (19 repeats), then a write-open whose hash must fail,
        // then a record that is not a file record.
        for (int i = 0; i < 20; ++i) {
            sink.postTelemetry(fileRecord(18, 5));
        }
        auto missing = fileRecord(15, 6, "/nonexistent/file");
        missing->hashWanted = true;
        sink.postTelemetry(missing);
        sink.postTelemetry(std::make_shared<abschema::ProcessEventData>());
        sink.flushTo(downstream);
    });
    ASSERT_TRUE(lines.has_value());
    // Each expectation matches a literal substring of the captured lines, so any change to these
    // log formats breaks this test.
    EXPECT_THAT(*lines, HasSubstr("16 112ab:178 19"));
    EXPECT_THAT(*lines, HasSubstr("16 112ab:200 -1 /nonexistent/file"));
    EXPECT_THAT(*lines, HasSubstr("16 112ab:219 2"));
    EXPECT_THAT(*lines, HasSubstr("16 112ab:32"));
    EXPECT_THAT(*lines, Not(HasSubstr("16 112ab:210")));
}

TEST(FileModSinkWorker, FlushesEveryPeriodAndSendsWhatIsQueuedAtStop) {
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    // The fourth constructor argument is the flush period; 200 ms keeps this test quick.
    FileModSinkImpl sink(downstream, tagger, Agent::Clock::system(),
                         std::chrono::milliseconds(200));
    EXPECT_EQ(sink.getName(), "FileMod");

    sink.postTelemetry(fileRecord(3, 1));  // queued before the start: waits for the first flush
    ASSERT_TRUE(sink.start());
    // waitForRecords(n) waits for n batch records to reach downstream and returns false if they do
    // not arrive in time.
    ASSERT_TRUE(downstream.waitForRecords(1));
    sink.postTelemetry(fileRecord(3, 2));
    ASSERT_TRUE(downstream.waitForRecords(2));

    // A period far longer than the test: only the stop can send these.
    FileModSinkImpl slow(downstream, tagger, Agent::Clock::system(), std::chrono::hours(1));
    ASSERT_TRUE(slow.start());
    slow.postTelemetry(fileRecord(3, 3));
    slow.postTelemetry(fileRecord(3, 4));
    const auto stopStarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.stop());
    // stop() must send what is queued and end the worker without waiting out the hour-long period;
    // five seconds is the allowance.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::seconds(5));
    ASSERT_TRUE(sink.stop());

    std::vector<uint64_t> inodes;
    for (const auto& entry : entriesOf(downstream)) {
        inodes.push_back(entry->inode);
    }
    EXPECT_THAT(inodes, ElementsAre(1, 2, 3, 4));
}

TEST(FileModSinkWorker, AStopGivesHashingItsGraceButDoesNotWaitForALargeFile) {
    TestSupport::TempDir dir;
    const std::string large = (dir / "large").string();
    std::ofstream(large) << "x";
    // Grows the file to 2^30 bytes, large enough that hashing three of them cannot end within
    // kStopGrace.
    ASSERT_EQ(::truncate(large.c_str(), off_t{1} << 30), 0);
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    FileModSinkImpl sink(downstream, tagger, Agent::Clock::system(), std::chrono::hours(1));
    const std::string small = (dir / "small").string();
    std::ofstream(small) << "small";
    ASSERT_TRUE(sink.start());
    // A small file first, hashed well within the stop's grace, then the large ones.
    for (const auto& [inode, path] : {std::make_pair(1, small), std::make_pair(2, large),
                                      std::make_pair(3, large), std::make_pair(4, large)}) {
        auto record = fileRecord(15, static_cast<uint64_t>(inode), path);
        record->hashWanted = true;
        sink.postTelemetry(record);
    }
    const auto stopStarted = std::chrono::steady_clock::now();
    // stop() must return within kStopGrace plus two seconds of slack, so hashing still running
    // when the grace ends is abandoned rather than finished.
    ASSERT_TRUE(sink.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted,
              FileModSinkImpl::kStopGrace + std::chrono::seconds(2));
    const auto entries = entriesOf(downstream);
    ASSERT_EQ(entries.size(), 4u) << "every record goes out, hashed or not";
    // The small file, posted first, is hashed before the grace runs out; the last large file goes
    // out with an empty sha256.
    EXPECT_THAT(entries.front()->sha256, Not(IsEmpty())) << "the grace lets a small file finish";
    EXPECT_THAT(entries.back()->sha256, IsEmpty());
}

TEST(FileModSinkWorker, AFullQueueIsFlushedBeforeItsPeriodAndNothingIsLost) {
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    // The fifth constructor argument is the queue length at which the worker flushes without
    // waiting for the period.
    constexpr size_t kBound = 64;
    // A period far longer than the test: only the bound can send these before the stop.
    FileModSinkImpl sink(downstream, tagger, Agent::Clock::system(), std::chrono::hours(1), kBound);
    ASSERT_TRUE(sink.start());
    // A burst of three times the bound from another thread, as the capture posts it.
    std::thread burst([&] {
        for (uint64_t inode = 1; inode <= 3 * kBound; ++inode) {
            sink.postTelemetry(fileRecord(3, inode));
        }
    });
    burst.join();
    // The first batch must come long before the hour-long period. Then more than 128 of the 192
    // records (3 × 64) must arrive before the stop, which shows the queue was drained each time it
    // reached 64 and never left a bound's worth behind.
    EXPECT_TRUE(downstream.waitForRecords(1)) << "a full queue must not wait for the period";
    // Fewer than the bound may stay queued: they wait for the period or the stop.
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return entriesOf(downstream).size() > 3 * kBound - kBound; },
                               std::chrono::seconds(10)))
        << "the queue must never hold a bound's worth while the period still runs";
    // A record posted after the early flushes can only go out with stop(), so it must come last.
    sink.postTelemetry(fileRecord(3, 1000));
    ASSERT_TRUE(sink.stop());

    std::vector<uint64_t> inodes;
    for (const auto& entry : entriesOf(downstream)) {
        inodes.push_back(entry->inode);
    }
    ASSERT_EQ(inodes.size(), 3 * kBound + 1);
    for (size_t i = 0; i < 3 * kBound; ++i) {
        // Inodes 1 to 192 were posted in order from one thread, so entry i must carry inode i + 1
        // even though it crossed several early flushes.
        EXPECT_EQ(inodes[i], i + 1) << "records keep their order across early flushes";
    }
    EXPECT_EQ(inodes.back(), 1000u);
}

// The agent's sink is made with the default period: a record queued before the start goes out
// with the first flush, twelve seconds later, not before.
TEST(FileModSinkWorker, TheDefaultPeriodIsTwelveSeconds) {
    EventTaggerImpl tagger(true);
    RecordingSink downstream;
    FileModSinkImpl sink(downstream, tagger, Agent::Clock::system());
    sink.postTelemetry(fileRecord(3, 1));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.start());
    // The 60-second wait is far longer than one period, so a slow host fails on the bounds below
    // and not on this wait.
    ASSERT_TRUE(downstream.waitForRecords(1, std::chrono::seconds(60)));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sink.stop());
    // The lower bound allows 100 ms under twelve seconds for timer and clock differences.
    EXPECT_GE(waited, std::chrono::milliseconds(11900));
    EXPECT_LT(waited, std::chrono::seconds(30)) << "one period, however busy the host";
}

}  // namespace
