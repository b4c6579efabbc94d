/*
 * Unit tests for three channel parts on their own, with time passed in as nanosecond numbers
 * rather than read from a clock. UnackedBundles keeps sent bundles by sequence number and, given a
 * time and a resend age, says whether an entry is due for a resend or should be given up.
 * BundleStore turns a bundle's file name into its item count, scans the cache folder for finished
 * bundles, and retires delivered files into an audit folder or deletes them. OrderWorker runs
 * posted orders one at a time on its own thread, and it can be stopped and started again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comms/channel/bundle_store.h"
#include "comms/channel/order_worker.h"
#include "comms/channel/unacked_bundles.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/watchdog.h"

namespace Agent::Comms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kSecondNs = 1000000000;
// The resend age handed to examine: 61 s, so an entry sent at time t is due at t + 61 000 000 000
// ns and not a nanosecond sooner.
constexpr int64_t kResendAgeNs = 61 * kSecondNs;

TEST(UnackedBundles, EntryIsResentOnlyOnceSixtyOneSecondsOldThreeTimesAndThenGivenUp) {
    UnackedBundles unacked;
    // The last argument is the send time, 0 here, from which examine measures the age.
    ASSERT_TRUE(unacked.record(7, "/c/a.dat", 4, 0));
    EXPECT_FALSE(unacked.record(7, "/c/other.dat", 1, 0)) << "a tracked number keeps its entry";
    EXPECT_EQ(unacked.pathOf(7), std::optional<std::string>("/c/a.dat"));

    UnackedBundle bundle;
    int64_t now = 0;
    // Three resends, counted here rather than taken from the class: a changed count must show.
    constexpr int kThreeResends = 3;
    for (int resend = 0; resend < kThreeResends; ++resend) {
        EXPECT_EQ(unacked.pathOf(7), std::optional<std::string>("/c/a.dat")) << resend;
        // One nanosecond short of due: at 0 + 61 s - 1 ns nothing is owed yet.
        EXPECT_EQ(unacked.examine(7, now + kResendAgeNs - 1, kResendAgeNs, bundle),
                  UnackedBundles::Due::kNothing)
            << "60.999... s after the last send";
        now += kResendAgeNs;
        ASSERT_EQ(unacked.examine(7, now, kResendAgeNs, bundle), UnackedBundles::Due::kResend);
        EXPECT_EQ(bundle.path, "/c/a.dat");
        EXPECT_EQ(bundle.itemCount, 4u);
        // The first due examination shows 3 retries left, then 2 and 1, since each resend noted as
        // sent uses one.
        EXPECT_EQ(bundle.retriesLeft, kThreeResends - resend);
        // A resend noted as sent restarts the age at now, so the next check one nanosecond short
        // of another 61 s again finds nothing.
        EXPECT_TRUE(unacked.noteResend(7, UnackedBundles::Resent::kSent, now));
    }
    now += kResendAgeNs;
    // The fourth time it falls due, with no retries left, the entry is given up and dropped at
    // once, so nothing remains for take.
    ASSERT_EQ(unacked.examine(7, now, kResendAgeNs, bundle), UnackedBundles::Due::kGiveUp);
    EXPECT_EQ(unacked.size(), 0u);
    EXPECT_EQ(unacked.take(7), std::nullopt);
}

TEST(UnackedBundles, AcknowledgementOrVanishedFileEndsTracking) {
    UnackedBundles unacked;
    ASSERT_TRUE(unacked.record(2, "/c/b.dat", 1, 0));
    ASSERT_TRUE(unacked.record(1, "/c/a.dat", 1, 0));
    ASSERT_TRUE(unacked.record(3, "/c/c.dat", 1, 0));
    // Sequence numbers come back in ascending order, whatever order they were recorded in.
    EXPECT_EQ(unacked.sequenceNumbers(), (std::vector<uint64_t>{1, 2, 3}));

    UnackedBundle bundle;
    ASSERT_EQ(unacked.examine(1, kResendAgeNs, kResendAgeNs, bundle), UnackedBundles::Due::kResend);
    // A failed resend leaves the retry count untouched, which the next due examination shows.
    EXPECT_TRUE(unacked.noteResend(1, UnackedBundles::Resent::kFailed, kResendAgeNs));
    ASSERT_EQ(unacked.examine(1, 2 * kResendAgeNs, kResendAgeNs, bundle),
              UnackedBundles::Due::kResend);
    EXPECT_EQ(bundle.retriesLeft, 3) << "a failed resend is not counted";

    const std::optional<UnackedBundle> acked = unacked.take(2);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->path, "/c/b.dat");
    // false: the number is no longer tracked once take has removed it.
    EXPECT_FALSE(unacked.noteResend(2, UnackedBundles::Resent::kSent, 0))
        << "acknowledged while its resend was on the way";
    // A vanished file ends the entry, and noteResend reports it as handled.
    EXPECT_TRUE(unacked.noteResend(3, UnackedBundles::Resent::kFileGone, 0));
    EXPECT_EQ(unacked.sequenceNumbers(), (std::vector<uint64_t>{1}));
    unacked.forget(1);
    EXPECT_TRUE(unacked.sequenceNumbers().empty());
}

TEST(BundleStore, NameGivesTheItemCountOrACode) {
    struct Case {
        const char* name;
        int code;
        uint32_t items;
    };
    // Names have the form AT<digits>_<count>.dat. The count must be a number from 1 to 19999; a
    // count outside that range gives kCountOutOfRange. A count that has trailing letters, is
    // missing, or is too large to convert gives kNoCount.
    const Case cases[] = {
        {"AT1700000000123_42.dat", 0, 42},
        {"AT1_1.dat", 0, 1},
        {"AT1_19999.dat", 0, 19999},
        {"AT1_0.dat", BundleStore::kCountOutOfRange, 0},
        {"AT1_20000.dat", BundleStore::kCountOutOfRange, 0},
        {"AT1_-3.dat", BundleStore::kCountOutOfRange, 0},
        {"AT1_x.dat", BundleStore::kNoCount, 0},
        {"AT1_7x.dat", BundleStore::kNoCount, 0},
        {"AT1_.dat", BundleStore::kNoCount, 0},
        {"AT17.dat", BundleStore::kNoCount, 0},
        {"AT1_99999999999.dat", BundleStore::kNoCount, 0},
    };
    for (const Case& c : cases) {
        PendingBundle bundle;
        // On success the path is the folder and the name joined with a slash.
        const Result parsed = BundleStore::parseBundleFileName(c.name, "/cache", bundle);
        EXPECT_EQ(parsed.code, c.code) << c.name;
        if (parsed.ok()) {
            EXPECT_EQ(bundle.itemCount, c.items) << c.name;
            EXPECT_EQ(bundle.path, std::string("/cache/") + c.name);
        }
    }
}

TEST(BundleStore, ScanQueuesFinishedFilesInOrderAndRemovesMisnamedOnes) {
    TestSupport::TempDir cache;
    // Two well-formed bundles, three misnamed ones, one still open (the .dat_ ending), and a file
    // that is not a bundle at all.
    for (const char* name : {"AT2000_7.dat", "AT1000_42.dat", "AT3000_0.dat", "AT4000.dat",
                             "AT5000_3.dat_", "AT6000_x.dat", "notes.txt"}) {
        TestSupport::writeWholeFile(cache / name, "x");
    }
    const auto log = TestSupport::logLinesOf(
        [&cache] { (void)BundleStore::scanBundleDir(cache.path().string()); });
    ASSERT_TRUE(log);
    // The quoted part is the parse failure's text: empty for an out-of-range or missing count,
    // 'stoi' for a count that is not a number.
    for (const char* line : {"10 159a9:160 removing invalid file AT3000_0.dat ''",
                             "10 159a9:160 removing invalid file AT4000.dat ''",
                             "10 159a9:160 removing invalid file AT6000_x.dat 'stoi'"}) {
        EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', line)) << line << "\n" << *log;
    }
    // A second scan finds the misnamed files already removed and returns the two bundles in name
    // order, AT1000 before AT2000, not the order they were written.
    const std::vector<PendingBundle> found = BundleStore::scanBundleDir(cache.path().string());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, (cache / "AT1000_42.dat").string());
    EXPECT_EQ(found[0].itemCount, 42u);
    EXPECT_EQ(found[1].itemCount, 7u);
    EXPECT_FALSE(fs::exists(cache / "AT3000_0.dat"));
    EXPECT_FALSE(fs::exists(cache / "AT4000.dat"));
    EXPECT_FALSE(fs::exists(cache / "AT6000_x.dat"));
    EXPECT_TRUE(fs::exists(cache / "AT5000_3.dat_")) << "an open bundle is not touched";
    EXPECT_TRUE(fs::exists(cache / "notes.txt"));
    // A missing folder yields an empty list rather than an error.
    EXPECT_TRUE(BundleStore::scanBundleDir((cache / "missing").string()).empty());
}

TEST(BundleStore, AuditKeepsTheNewestFilesOfTheRunForRootAlone) {
    TestSupport::TempDir root;
    fs::create_directories(root / "var/telemcache");
    fs::permissions(root.path(), fs::perms(01777));
    int settingReads = 0;
    BundleStore store({(root / "var/telemcache").string(), (root / "var/auditsent").string()},
                      [&settingReads] {
                          ++settingReads;
                          return true;
                      });
    fs::create_directories(root / "var/auditsent");
    TestSupport::writeWholeFile(root / "var/auditsent/AT0_1.dat", "from an earlier run");
    // 242 retirements against a limit of 240: the two oldest of this run, AT1000 and AT1001, must
    // be dropped from the audit.
    const size_t moved = 240 + 2;
    for (size_t i = 0; i < moved; ++i) {
        const fs::path file =
            root / "var/telemcache" / ("AT" + std::to_string(1000 + i) + "_1.dat");
        TestSupport::writeWholeFile(file, "bundle");
        store.retire(file.string());
        EXPECT_FALSE(fs::exists(file));
    }
    // The audit setting is read on the first retirement only and then kept for the rest.
    EXPECT_EQ(settingReads, 1) << "the setting is read once";
    EXPECT_FALSE(fs::exists(root / "var/auditsent/AT1000_1.dat"));
    EXPECT_FALSE(fs::exists(root / "var/auditsent/AT1001_1.dat"));
    EXPECT_TRUE(fs::exists(root / "var/auditsent/AT1002_1.dat"));
    EXPECT_TRUE(fs::exists(root / "var/auditsent/AT0_1.dat")) << "earlier runs' files stay";
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(root / "var/auditsent")) {
        kept += entry.is_regular_file() ? 1 : 0;
    }
    // 240 files from this run plus the earlier run's AT0_1.dat, which the limit does not count.
    EXPECT_EQ(kept, 240u + 1) << "the newest 240 of this run";
    // The store gives the audit folder it creates mode 0700, even though its parent is open to
    // all.
    EXPECT_EQ(fs::status(root / "var/auditsent").permissions(), fs::perms(0700));
}

TEST(BundleStore, DeliveredFileThatCannotMoveToTheAuditIsDeletedAllTheSame) {
    TestSupport::TempDir root;
    fs::create_directories(root / "var/telemcache");
    BundleStore store({(root / "var/telemcache").string(), (root / "var/auditsent").string()},
                      [] { return true; });
    // A folder with the bundle's name makes the move into the audit fail, which is logged with the
    // system's error text.
    fs::create_directories(root / "var/auditsent/AT1_1.dat");  // a folder where it would go
    const fs::path file = root / "var/telemcache/AT1_1.dat";
    TestSupport::writeWholeFile(file, "bundle");
    const auto log = TestSupport::logLinesOf([&store, &file] { store.retire(file.string()); });
    ASSERT_TRUE(log);
    EXPECT_TRUE(TestSupport::hasLogLine(
        *log, 'E',
        "10 159a9:1033 " + (root / "var/auditsent/AT1_1.dat").string() + " Is a directory"))
        << *log;
    // The file is already gone after the failed move, so this second retirement has nothing to do.
    store.retire(file.string());
    EXPECT_FALSE(fs::exists(file)) << "left, the next run would send it again";
    EXPECT_TRUE(fs::is_directory(root / "var/auditsent/AT1_1.dat"));
}

TEST(BundleStore, WithoutAuditADeliveredFileIsDeleted) {
    TestSupport::TempDir root;
    // With the setting false, a retirement deletes the file and never creates the audit folder.
    BundleStore store({root.path().string(), (root / "audit").string()}, [] { return false; });
    TestSupport::writeWholeFile(root / "AT1_1.dat", "bundle");
    store.retire((root / "AT1_1.dat").string());
    EXPECT_FALSE(fs::exists(root / "AT1_1.dat"));
    EXPECT_FALSE(fs::exists(root / "audit"));
    store.retire((root / "AT1_1.dat").string());  // already gone: nothing to do
}

TEST(OrderWorker, OrdersRunOneAtATimeInTheirOrderAndStopDropsThoseNotBegun) {
    // A stop that never wakes the waiting worker would hang in the join.
    const TestSupport::Watchdog watchdog;
    OrderWorker worker;
    std::vector<int> done;  // written only by the worker, read after the join
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    const auto order = [&](int number, std::chrono::milliseconds takes) {
        return [&, number, takes] {
            begun = number;
            std::this_thread::sleep_for(takes);
            done.push_back(number);
            ended = number;
        };
    };
    // Orders posted before start are held until it, and then run in the order they were posted.
    worker.post(order(1, 300ms));  // posted before the start: waits for it
    worker.post(order(2, 0ms));
    worker.start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return begun.load() == 1; }, 5s));
    worker.post(order(3, 0ms));
    worker.post(order(4, 500ms));
    worker.post(order(5, 0ms));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return begun.load() == 4; }, 5s));
    // Order 4 is running when stop is called, so stop waits for it to finish. Order 5 has not
    // begun, so it is dropped, and stop returns 1, the count of dropped orders.
    EXPECT_EQ(worker.stop(), 1u) << "the order behind the running one is dropped";
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));

    // A dropped order stays dropped: the next start runs only what is posted after it.
    worker.start();
    worker.post(order(6, 0ms));
    // After the restart, order 6 runs and none of the dropped ones do.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ended.load() == 6; }, 5s));
    // The worker has nothing left and waits: a post alone must wake it.
    worker.post(order(7, 0ms));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ended.load() == 7; }, 5s));
    EXPECT_EQ(worker.stop(), 0u);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 6, 7}));
}

}  // namespace
}  // namespace Agent::Comms
