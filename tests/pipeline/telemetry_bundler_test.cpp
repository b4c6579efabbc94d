#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/bundle/bundle_reader.h"
#include "pipeline/bundler/bundle_file.h"
#include "pipeline/bundler/telemetry_bundler_impl.h"
#include "pipeline/compress/lz4_compressor.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/sinks/file_mod_sink_impl.h"
#include "pipeline/sinks/misc_sink_impl.h"
#include "pipeline/sinks/process_sink_impl.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "records/auth_event_data.h"
#include "records/file_event_data.h"
#include "records/file_upload_status_event_data.h"
#include "records/isolation_status_event_data.h"
#include "records/net_sniff_event_data.h"
#include "records/netflow_report_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/upgrade_status_event_data.h"
#include "records/volume_event_data.h"
#include "records/wire_kinds.h"
#include "telemetry/telemetry.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/bundle_bytes.h"
#include "tests/support/bundle_decoder.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/fake_exec_history.h"
#include "tests/support/directory_listing.h"
#include "tests/support/manual_clock.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::decodeBundleDirectory;
using TestSupport::DecodedBundle;
using TestSupport::messagesOfKind;

constexpr int64_t kSecond = 1000000000;
namespace Kind = Wire::RecordKind;
constexpr uint16_t kTelemetryBundle = Wire::BundleType::kTelemetry;
constexpr uint16_t kStatusBundle = Wire::BundleType::kStatus;

struct Announcement {
    std::string path;
    uint64_t count;
};

class RecordingListener final : public TelemetryBundler::Listener {
public:
    uint64_t bundleReady(const std::string& path, uint64_t itemCount) override {
        std::lock_guard<std::mutex> lock(mutex_);
        announced_.push_back({path, itemCount});
        return queueLength.load();
    }
    std::vector<Announcement> announced() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return announced_;
    }
    std::vector<uint64_t> counts() const {
        std::vector<uint64_t> result;
        for (const Announcement& a : announced()) {
            result.push_back(a.count);
        }
        return result;
    }

    std::atomic<uint64_t> queueLength{0};

private:
    mutable std::mutex mutex_;
    std::vector<Announcement> announced_;
};

std::shared_ptr<abschema::FileEventData> fileBatch(const std::string& path) {
    auto element = std::make_shared<abschema::FileEventData>();
    element->operation = abschema::FileEventData::kOpenForWrite;
    element->path = path;
    element->pid = 77;
    auto holder = std::make_shared<abschema::FileEventData>();
    holder->batch.push_back(element);
    return holder;
}

std::shared_ptr<abschema::IsolationStatusEventData> isolationStatus(const std::string& requestId) {
    auto record = std::make_shared<abschema::IsolationStatusEventData>();
    record->requestId = requestId;
    return record;
}

std::string logMessageBytes(const std::string& text) {
    telem::LogMessage message;
    message.add_logs()->set_log_message(text);
    return message.SerializeAsString();
}

// The first message of the kind across the bundles.
template <typename Message>
Message first(const std::vector<DecodedBundle>& bundles, int32_t kind) {
    return messagesOfKind<Message>(bundles, static_cast<uint16_t>(kind)).at(0);
}

// Text that LZ4 cannot shrink much, so that file bytes grow with the input.
std::string noisyText(std::size_t length, std::mt19937& rng) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(length, ' ');
    for (char& c : text) {
        c = kAlphabet[rng() % 64];
    }
    return text;
}

// A record of a kind the encoder has no message for: log lines reach the bundler serialized.
class LogKindRecord final : public abschema::TelemData {
public:
    int32_t getType() const override { return Kind::kLogMessage; }
};

// The real compressor, which notes the length of every write and can fail one chosen write, as a
// real one does on a too large input (0: none).
class FailingCompressor : public Compressor {
public:
    FailingCompressor(Compressor::Listener* listener, int failingWrite,
                      std::vector<std::size_t>* lengths = nullptr)
        : real_(LZ4Compressor::create(listener, 1)), failingWrite_(failingWrite), lengths_(lengths) {}
    int begin(std::string& error) override { return real_->begin(error); }
    int write(const char* data, std::size_t length) override {
        if (lengths_ != nullptr) {
            lengths_->push_back(length);
        }
        return ++writes_ == failingWrite_ ? -11 : real_->write(data, length);
    }
    int flush() override { return real_->flush(); }
    int end() override { return real_->end(); }

private:
    std::shared_ptr<Compressor> real_;
    int failingWrite_;
    std::vector<std::size_t>* lengths_;
    int writes_ = 0;
};

class TelemetryBundlerTest : public ::testing::Test {
protected:
    TelemetryBundlerTest() { fs::create_directories(root()); }

    fs::path root() const { return temp_.path() / "root"; }
    fs::path cache() const { return root() / "var" / "telemcache"; }

    TelemetryBundlerImpl::Options options() {
        TelemetryBundlerImpl::Options result;
        result.directory = cache().string();
        return result;
    }

    // A bundler on the test's clock, or on `clock`.
    std::unique_ptr<TelemetryBundlerImpl> makeBundler() { return makeBundler(options()); }
    std::unique_ptr<TelemetryBundlerImpl> makeBundler(TelemetryBundlerImpl::Options opts) {
        return makeBundler(std::move(opts), clock_);
    }
    std::unique_ptr<TelemetryBundlerImpl> makeBundler(TelemetryBundlerImpl::Options opts,
                                                      const Agent::Clock& clock) {
        auto bundler =
            std::make_unique<TelemetryBundlerImpl>(std::move(opts), clock, permissionCheck_);
        bundler->setListener(&listener_);
        return bundler;
    }

    void advance(int64_t ns) { clock_.advanceNs(ns); }

    // File names in the cache directory, sorted.
    std::vector<std::string> cacheFiles() const { return TestSupport::sortedEntryNames(cache()); }

    std::vector<uint16_t> bundleTypes(const std::vector<DecodedBundle>& bundles) const {
        std::vector<uint16_t> types;
        for (const DecodedBundle& bundle : bundles) {
            types.push_back(bundle.bundleType);
        }
        return types;
    }

    TestSupport::TempDir temp_;
    // Real time at the start: bundle names carry it, and a stamp is never handed out twice in
    // the process.
    TestSupport::ManualClock clock_{Agent::Clock::system().realtimeNs()};
    PermissionCheckTime permissionCheck_;
    RecordingListener listener_;
};

TEST_F(TelemetryBundlerTest, EveryRecordKindIsEncodedFramedAndAnnounced) {
    auto bundler = makeBundler();

    auto process = std::make_shared<abschema::ProcessEventData>();
    process->eventFlags = abschema::ProcessEventData::kExec;
    process->target.pid = 4242;
    process->target.exePath = "/usr/bin/true";
    auto report = std::make_shared<abschema::NetflowReportData>();
    report->flows.push_back(std::make_shared<abschema::NetflowData>());
    report->flows.back()->flowId = 99;
    auto auth = std::make_shared<abschema::AuthEventData>();
    auth->username = "alice";
    auto ptrace = std::make_shared<abschema::PtraceEventData>();
    ptrace->target.pid = 31;
    auto sniff = std::make_shared<abschema::NetSniffEventData>();
    sniff->sniffType = abschema::NetSniffEventData::kSockFilter;
    auto volume = std::make_shared<abschema::VolumeEventData>();
    volume->operation = abschema::VolumeEventData::kMount;
    volume->mntTo = "/mnt/usb";
    auto upload = std::make_shared<abschema::FileUploadStatusEventData>();
    upload->path = "/etc/hosts";
    auto upgrade = std::make_shared<abschema::UpgradeStatusEventData>();
    upgrade->requestedVersion = "1.2.28";
    telem::AgentStatsEvent stats;
    stats.set_num_bundles_sent(12);

    bundler->postTelemetry(process);
    bundler->postTelemetry(report);
    bundler->postTelemetry(auth);
    bundler->postTelemetry(fileBatch("/tmp/written"));
    bundler->postTelemetry(ptrace);
    bundler->postTelemetry(isolationStatus("req-1"));
    bundler->postTelemetry(sniff);
    bundler->postTelemetry(volume);
    bundler->postTelemetry(upload);
    bundler->postSerialized(logMessageBytes("12 warning"), Kind::kLogMessage);
    bundler->postSerialized(stats.SerializeAsString(), Kind::kAgentStatsEvent);
    bundler->postTelemetry(upgrade);
    EXPECT_EQ(bundler->drainPending(), 12u);
    EXPECT_EQ(bundler->drainPending(), 0u) << "nothing is left pending";
    bundler->rotate();

    const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
    // The status records split the stream; the bundle opened after the last one stays empty and
    // leaves no file.
    ASSERT_EQ(bundles.size(), 4u);
    EXPECT_EQ(bundleTypes(bundles), (std::vector<uint16_t>{kTelemetryBundle, kStatusBundle,
                                                           kTelemetryBundle, kStatusBundle}));
    std::vector<uint16_t> kinds;
    for (const DecodedBundle& bundle : bundles) {
        for (const auto& item : bundle.items) {
            kinds.push_back(item.kind);
        }
    }
    const std::vector<uint16_t> posted = {
        Kind::kProcess,    Kind::kNetflow,         Kind::kAuth,
        Kind::kFileMod,    Kind::kPtrace,          Kind::kIsolationStatus,
        Kind::kNetSniff,   Kind::kVolumeActivity,  Kind::kFileUploadStatus,
        Kind::kLogMessage, Kind::kAgentStatsEvent, Kind::kUpgradeStatus};
    EXPECT_EQ(kinds, posted);

    // Announced in order of closing, under the names the files have, with their counts.
    const std::vector<Announcement> announced = listener_.announced();
    ASSERT_EQ(announced.size(), bundles.size());
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        EXPECT_EQ(announced[i].path, bundles[i].path.string());
        EXPECT_EQ(announced[i].count, bundles[i].items.size());
    }

    // The messages carry the records' content.
    EXPECT_EQ(first<telem::ProcessEvent>(bundles, Kind::kProcess).target().pid(), 4242u);
    EXPECT_EQ(first<telem::NetflowReport>(bundles, Kind::kNetflow).flows(0).flowid(), 99u);
    EXPECT_EQ(first<telem::AuthEvent>(bundles, Kind::kAuth).username(), "alice");
    EXPECT_EQ(first<telem::FileModEvent>(bundles, Kind::kFileMod).batch(0).filepath(),
              "/tmp/written");
    EXPECT_EQ(first<telem::IsolationStatusEvent>(bundles, Kind::kIsolationStatus).request_id(),
              "req-1");
    EXPECT_EQ(first<telem::VolumeActivityEvent>(bundles, Kind::kVolumeActivity).mntto(),
              "/mnt/usb");
    EXPECT_EQ(first<telem::FileUploadStatusEvent>(bundles, Kind::kFileUploadStatus).path(),
              "/etc/hosts");
    EXPECT_EQ(first<telem::LogMessage>(bundles, Kind::kLogMessage).logs(0).log_message(),
              "12 warning");
    EXPECT_EQ(first<telem::AgentStatsEvent>(bundles, Kind::kAgentStatsEvent).num_bundles_sent(),
              12u);
    EXPECT_EQ(first<telem::UpgradeStatusEvent>(bundles, Kind::kUpgradeStatus).requested_version(),
              "1.2.28");

    const BundleStatistics statistics = bundler->getStatistics();
    EXPECT_EQ(statistics.items, 12u);
    EXPECT_EQ(statistics.discardedBundles, 0u);
}

TEST_F(TelemetryBundlerTest, BundlesCloseByAgeUnlessTheChannelIsBackedUp) {
    auto bundler = makeBundler();
    auto post = [&](int count) {
        for (int i = 0; i < count; ++i) {
            bundler->postSerialized(logMessageBytes("line"), Kind::kLogMessage);
        }
        bundler->drainPending();
    };

    // The first item after a quiet period closes the bundle at once.
    advance(31 * kSecond);
    listener_.queueLength = 5;
    post(1);
    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1}));

    // Five bundles wait: age no longer closes, the item limit does.
    advance(31 * kSecond);
    post(1);
    EXPECT_EQ(listener_.counts().size(), 1u);
    listener_.queueLength = 0;
    post(4998);
    EXPECT_EQ(listener_.counts().size(), 1u);
    post(1);
    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1, 5000}));

    // The answer 0 re-enables the age rule; this close is answered with four bundles waiting.
    listener_.queueLength = 4;
    advance(30 * kSecond);
    post(1);
    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1, 5000, 1}));

    // Younger than 30 s: stays open.
    advance(29 * kSecond);
    post(1);
    EXPECT_EQ(listener_.counts().size(), 3u);

    // Four bundles waiting still let age close it.
    advance(1 * kSecond);
    post(1);
    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1, 5000, 1, 2}));

    for (const Announcement& a : listener_.announced()) {
        EXPECT_EQ(BundleReader::countInName(a.path), a.count) << a.path;
    }
    EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())), 5004u);
}

TEST_F(TelemetryBundlerTest, BundlesCloseOnceTheFileReachesOneMebibyte) {
    auto bundler = makeBundler();
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        texts.push_back(noisyText(64 * 1024, rng));
        bundler->postSerialized(logMessageBytes(texts.back()), Kind::kLogMessage);
    }
    bundler->drainPending();
    const std::vector<Announcement> bySize = listener_.announced();
    ASSERT_EQ(bySize.size(), 2u);
    for (const Announcement& a : bySize) {
        const auto size = fs::file_size(a.path);
        EXPECT_GE(size, 0x100000u);
        EXPECT_LT(size, 0x100000u + 300 * 1024)
            << "closed after the first item that reached the limit";
    }
    bundler->rotate();

    const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
    const auto logs = messagesOfKind<telem::LogMessage>(bundles, Kind::kLogMessage);
    ASSERT_EQ(logs.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(logs[i].logs(0).log_message(), texts[i]) << "item " << i;
    }
}

TEST_F(TelemetryBundlerTest, StatusRecordsTravelAloneAndEmptyBundlesLeaveNoFile) {
    // The clock stands still: every bundle here is opened within the same millisecond.
    auto bundler = makeBundler();
    bundler->postTelemetry(isolationStatus("a"));
    bundler->drainPending();
    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1}))
        << "the empty bundle is not announced";
    ASSERT_FALSE(bundler->openBundlePath().empty());
    EXPECT_TRUE(fs::exists(bundler->openBundlePath())) << "a fresh bundle is open afterwards";

    bundler->postTelemetry(fileBatch("/x"));
    bundler->postTelemetry(isolationStatus("b"));
    bundler->postTelemetry(std::make_shared<abschema::UpgradeStatusEventData>());
    bundler->postTelemetry(fileBatch("/y"));
    bundler->drainPending();
    bundler->rotate();
    bundler->rotate();  // empty: deleted, not announced

    EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1, 1, 1, 1, 1}));
    const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
    EXPECT_EQ(bundleTypes(bundles),
              (std::vector<uint16_t>{kStatusBundle, kTelemetryBundle, kStatusBundle, kStatusBundle,
                                     kTelemetryBundle}));

    // Unique names in the one format, and nothing left but those and the open bundle.
    const std::regex finalName(R"(AT\d{13,}_1\.dat)");
    std::vector<std::string> paths;
    for (const Announcement& a : listener_.announced()) {
        EXPECT_TRUE(std::regex_match(fs::path(a.path).filename().string(), finalName)) << a.path;
        paths.push_back(a.path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "two bundles share a name";
    EXPECT_EQ(cacheFiles().size(), 6u);
}

// An empty bundle is removed without a word; only a removal that fails is warned of, with the
// file and the system's reason.
TEST_F(TelemetryBundlerTest, OnlyAnEmptyBundleThatCannotBeRemovedIsWarnedOf) {
    const std::optional<std::string> log = TestSupport::logLinesOf([this] {
        auto bundler = makeBundler();
        bundler->postTelemetry(isolationStatus("a"));
        bundler->drainPending();
        bundler->rotate();  // empty: removed
        const std::string open = bundler->openBundlePath();
        EXPECT_FALSE(open.empty());
        EXPECT_TRUE(fs::remove(open));
        bundler->rotate();  // empty, and gone already
    });
    ASSERT_TRUE(log);
    EXPECT_EQ(TestSupport::countOccurrences(*log, " c112:251 "), 1u) << *log;
    EXPECT_TRUE(std::regex_search(*log, std::regex(R"( W .* 05 c112:251 File error )" +
                                                   cache().string() +
                                                   R"(/AT\d+\.dat_: No such file or directory\n)")))
        << *log;
}

TEST_F(TelemetryBundlerTest, StopWritesWhatIsPendingAndClosesTheOpenBundle) {
    struct Case {
        const char* name;
        int records;  // the first is posted before the start, the others right before the stop
        std::vector<uint64_t> announced;
    };
    const Case cases[] = {
        {"nothing posted: the empty bundle is deleted", 0, {}},
        {"records posted right before the stop are all written", 3000, {3000}},
    };
    // Pauses far longer than the test: the records posted before the stop are still pending when
    // it comes, and only a stop that wakes the worker ends before the pause does.
    constexpr auto kPause = std::chrono::seconds(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        RecordingListener listener;
        TelemetryBundlerImpl::Options opts = options();
        opts.busyPause = kPause;
        opts.idlePause = kPause;
        TelemetryBundlerImpl bundler(opts, Agent::Clock::system(), permissionCheck_);
        bundler.setListener(&listener);
        std::weak_ptr<abschema::TelemData> first;
        if (c.records > 0) {
            auto record = fileBatch("/before-start");
            first = record;
            bundler.postTelemetry(std::move(record));
        }
        bundler.start();
        bundler.start();  // a second start starts no second worker
        // The worker lets go of a record once it has written it; then it pauses.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!first.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(first.expired()) << "the worker never took the first record";
        for (int i = 1; i < c.records; ++i) {
            bundler.postSerialized(logMessageBytes("late " + std::to_string(i)), Kind::kLogMessage);
        }
        const auto stopping = std::chrono::steady_clock::now();
        bundler.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, kPause / 2)
            << "the stop did not wake the worker";

        EXPECT_EQ(listener.counts(), c.announced);
        EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())),
                  static_cast<std::size_t>(c.records));
        EXPECT_EQ(cacheFiles().size(), c.announced.size()) << "no open or placeholder file is left";
    }
}

TEST_F(TelemetryBundlerTest, PostingNeverWaitsForAListenerThatBlocks) {
    class BlockingListener final : public TelemetryBundler::Listener {
    public:
        uint64_t bundleReady(const std::string&, uint64_t) override {
            if (calls++ == 0) {
                entered.set_value();
                release.wait();
            }
            return 0;
        }
        std::atomic<int> calls{0};
        std::promise<void> entered;
        std::shared_future<void> release;
    };
    std::promise<void> releasePromise;
    BlockingListener listener;
    listener.release = releasePromise.get_future().share();
    std::future<void> entered = listener.entered.get_future();

    TelemetryBundlerImpl::Options opts = options();
    opts.idlePause = std::chrono::milliseconds(1);
    TelemetryBundlerImpl bundler(opts, clock_, permissionCheck_);
    bundler.setListener(&listener);
    bundler.start();
    bundler.postTelemetry(isolationStatus("blocks the channel"));
    if (entered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        releasePromise.set_value();
        FAIL() << "the status bundle was never announced";
    }

    // The channel is stuck inside the announcement; producers must still get through.
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            bundler.postTelemetry(fileBatch("/p" + std::to_string(i)));
        }
    });
    const bool producerDone =
        producer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    releasePromise.set_value();
    producer.wait();
    EXPECT_TRUE(producerDone) << "a producer waited for the listener";

    bundler.stop();
    EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())), 1001u);
}

TEST_F(TelemetryBundlerTest, FailedWritesDiscardTheBundleInsteadOfAnnouncingIt) {
    struct Case {
        const char* name;
        bool compressorFails;
    };
    for (const Case c : {Case{"compressor failure", true}, Case{"file write failure", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        RecordingListener listener;
        TelemetryBundlerImpl::Options opts = options();
        if (c.compressorFails) {
            // Items reach the compressor a block at a time: the first block is refused.
            opts.makeCompressor = [](Compressor::Listener* l) {
                return std::make_shared<FailingCompressor>(l, 1);
            };
        }
        TelemetryBundlerImpl bundler(opts, clock_, permissionCheck_);
        bundler.setListener(&listener);
        std::mt19937 rng(3);

        if (c.compressorFails) {
            for (int i = 0; i < 12; ++i) {
                bundler.postSerialized(logMessageBytes(noisyText(64 * 1024, rng)),
                                       Kind::kLogMessage);
            }
            bundler.drainPending();
        } else {
            // The file may not grow beyond 300 KB: the second compressed block is refused.
            struct rlimit saved {};
            getrlimit(RLIMIT_FSIZE, &saved);
            struct rlimit limited = saved;
            limited.rlim_cur = 300 * 1024;
            const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            for (int i = 0; i < 12; ++i) {
                bundler.postSerialized(logMessageBytes(noisyText(64 * 1024, rng)),
                                       Kind::kLogMessage);
            }
            bundler.drainPending();
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previousHandler);
            EXPECT_GT(bundler.getWriteErrorCount(), 0u);
            for (int i = 0; i < 2; ++i) {
                bundler.postTelemetry(fileBatch("/f" + std::to_string(i)));
            }
            bundler.drainPending();
        }
        bundler.rotate();

        // Only the bundle written after the failure is announced, and it checks out.
        const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
        ASSERT_EQ(listener.announced().size(), 1u);
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(listener.announced()[0].path, bundles[0].path.string());
        EXPECT_EQ(listener.announced()[0].count, bundles[0].items.size());
        EXPECT_EQ(cacheFiles().size(), 2u) << "the broken bundle's file is gone";
        const BundleStatistics statistics = bundler.getStatistics();
        EXPECT_EQ(statistics.discardedBundles, 1u);
        EXPECT_GT(statistics.discardedItems, 0u);
    }
}

// The discard warning names a bundle that lost items; the empty bundle that each status record
// closes before it (and the one it leaves behind) is removed without a word.
TEST_F(TelemetryBundlerTest, OnlyABundleThatLosesItemsIsLoggedAsDiscarded) {
    const std::optional<std::string> log = TestSupport::logLinesOf([this] {
        TelemetryBundlerImpl::Options opts = options();
        opts.makeCompressor = [](Compressor::Listener* l) {
            return std::make_shared<FailingCompressor>(l, 1);
        };
        TelemetryBundlerImpl bundler(opts, clock_, permissionCheck_);
        bundler.setListener(&listener_);
        std::mt19937 rng(5);
        // A whole block goes to the compressor at once, which refuses it.
        bundler.postSerialized(logMessageBytes(noisyText(300 * 1024, rng)), Kind::kLogMessage);
        bundler.drainPending();
        for (const char* id : {"a", "b"}) {
            bundler.postTelemetry(isolationStatus(id));
            bundler.drainPending();
        }
        bundler.rotate();
    });
    ASSERT_TRUE(log);
    EXPECT_EQ(TestSupport::countOccurrences(*log, " c112:256 "), 1u) << *log;
    EXPECT_TRUE(std::regex_search(
        *log, std::regex(R"( W .* 05 c112:256 discarded )" + cache().string() + R"(/\S+ 1\n)")))
        << *log;
}

// Staged items reach the compressor a whole block of 256 KiB at a time: a run of exactly one
// block goes at once, a byte less waits for more.
TEST_F(TelemetryBundlerTest, AStagedRunOfExactlyOneBlockReachesTheCompressorAtOnce) {
    for (const std::size_t frameBytes : {std::size_t{256 * 1024}, std::size_t{256 * 1024 - 1}}) {
        SCOPED_TRACE(frameBytes);
        std::vector<std::size_t> lengths;
        TelemetryBundlerImpl::Options opts = options();
        opts.makeCompressor = [&lengths](Compressor::Listener* l) {
            return std::make_shared<FailingCompressor>(l, 0, &lengths);
        };
        TelemetryBundlerImpl bundler(opts, clock_, permissionCheck_);
        bundler.setListener(&listener_);
        // Two items, framed with their eight-byte prefixes.
        bundler.postSerialized(std::string(1000, 'a'), Kind::kLogMessage);
        bundler.postSerialized(std::string(frameBytes - 16 - 1000, 'b'), Kind::kLogMessage);
        bundler.drainPending();
        if (frameBytes == 256 * 1024) {
            EXPECT_EQ(lengths, (std::vector<std::size_t>{256 * 1024}));
        } else {
            EXPECT_TRUE(lengths.empty());
        }
        bundler.rotate();
        EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), frameBytes);
    }
}

// At process exit the listener may be gone before the bundler: a bundler that is destroyed
// finishes its open bundle for the next run to find, and calls no listener; a running worker is
// stopped first, its records written.
TEST_F(TelemetryBundlerTest, ADestroyedBundlerFinishesItsBundleAndCallsNoListener) {
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "worker running" : "no worker");
        fs::remove_all(cache());
        {
            auto bundler = makeBundler();
            if (started) {
                bundler->start();
            }
            bundler->postTelemetry(fileBatch("/x"));
            if (!started) {
                bundler->drainPending();
            }
        }
        EXPECT_TRUE(listener_.announced().empty());
        const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(bundles[0].items.size(), 1u);
    }
}

// From here on every positioned write of this process fails with an I/O error, as on a failing
// disk; appends still work. Only for a forked child.
bool failPositionedWrites() {
    const std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The file prefix goes in last, over the start of the file: a bundle whose prefix cannot be
// written is no bundle a reader can take, and is discarded rather than announced.
TEST_F(TelemetryBundlerTest, ABundleWhosePrefixCannotBeWrittenIsDiscarded) {
    const auto run = TestSupport::logLinesAndResultOf([this] {
        if (!failPositionedWrites()) {
            return std::string("no filter");
        }
        auto bundler = makeBundler();
        bundler->postTelemetry(fileBatch("/x"));
        bundler->drainPending();
        bundler->rotate();
        const BundleStatistics statistics = bundler->getStatistics();
        return "announced " + std::to_string(listener_.announced().size()) + ", discarded " +
               std::to_string(statistics.discardedBundles) + " of " +
               std::to_string(statistics.discardedItems) + ", errors " +
               std::to_string(bundler->getWriteErrorCount());
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "announced 0, discarded 1 of 1, errors 1") << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'W', " c112:256 discarded ")) << run->log;
    EXPECT_TRUE(cacheFiles().empty()) << "no file of the broken bundle is left";
}

TEST_F(TelemetryBundlerTest, UnusableDirectoryOrCompressorLosesRecordsWithoutStrayFiles) {
    // The cache directory cannot be made while a file stands in the way.
    fs::create_directories(root());
    TestSupport::writeWholeFile(root() / "var", "in the way");
    {
        auto bundler = makeBundler();
        bundler->postTelemetry(fileBatch("/lost"));
        bundler->drainPending();
        EXPECT_EQ(bundler->getStatistics().discardedItems, 1u);

        fs::remove(root() / "var");
        advance(kSecond);
        bundler->postTelemetry(fileBatch("/kept"));
        bundler->drainPending();
        bundler->rotate();
        EXPECT_EQ(listener_.counts(), (std::vector<uint64_t>{1}));
        const auto files =
            messagesOfKind<telem::FileModEvent>(decodeBundleDirectory(cache()), Kind::kFileMod);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].batch(0).filepath(), "/kept");
    }

    // Without a compressor nothing can be written: no placeholder files pile up.
    fs::remove_all(cache());
    TelemetryBundlerImpl::Options opts = options();
    opts.makeCompressor = [](Compressor::Listener*) { return std::shared_ptr<Compressor>(); };
    auto bundler = makeBundler(opts);
    bundler->postTelemetry(fileBatch("/a"));
    bundler->drainPending();
    bundler->rotate();
    bundler->rotate();
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_EQ(bundler->getStatistics().discardedItems, 1u);
}

TEST_F(TelemetryBundlerTest, CacheAndBundlesAreForRootAloneWhateverTheRootsMode) {
    struct Case {
        const char* what;
        bool cacheExists;  // left by an older run, open to everyone, with a bundle readable by all
    };
    for (const Case& c : {Case{"fresh cache", false}, Case{"cache of an older run", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cache());
        fs::permissions(root(), fs::perms(01777));
        const fs::path older = cache() / "AT1700000000000_3.dat";
        if (c.cacheExists) {
            fs::create_directories(cache());
            fs::permissions(cache(), fs::perms(01777));
            std::ofstream(older) << "bundle";
            fs::permissions(older, fs::perms(0644));
        }
        // A new process: its check time as it starts.
        permissionCheck_.seconds = PermissionCheckTime{}.seconds.load();
        const mode_t savedMask = umask(0);
        auto bundler = makeBundler();
        umask(savedMask);

        EXPECT_EQ(fs::status(cache()).permissions(), fs::perms(0700));
        EXPECT_EQ(fs::status(bundler->openBundlePath()).permissions(), fs::perms(0600));
        if (c.cacheExists) {
            EXPECT_EQ(fs::status(older).permissions(), fs::perms(0600));
        }
        bundler->postTelemetry(fileBatch("/a"));
        bundler->drainPending();
        bundler->rotate();
        for (const std::string& name : cacheFiles()) {
            EXPECT_EQ(fs::status(cache() / name).permissions(), fs::perms(0600)) << name;
        }
    }
}

TEST_F(TelemetryBundlerTest, UnencodableRecordIsLoggedAndSkipped) {
    const std::optional<std::string> log = TestSupport::logLinesOf([this] {
        TelemetryBundlerImpl bundler(options(), Agent::Clock::system(), permissionCheck_);
        bundler.postTelemetry(std::make_shared<LogKindRecord>());
        bundler.postTelemetry(nullptr);
        bundler.postTelemetry(fileBatch("/after"));
        bundler.drainPending();
        bundler.rotate();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(" 05 c112:146 data error 13"), std::string::npos) << *log;
    const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
    ASSERT_EQ(bundles.size(), 1u);
    ASSERT_EQ(bundles[0].items.size(), 1u);
    EXPECT_EQ(bundles[0].items[0].kind, Kind::kFileMod);
}

// The statistics line comes at the first close and then at the first close ten minutes or more
// after the last line, whatever the closes in between.
TEST_F(TelemetryBundlerTest, StatisticsLineComesAtTheFirstCloseAndThenOnceTenMinutesHavePassed) {
    const std::optional<std::string> log = TestSupport::logLinesOf([this] {
        auto bundler = makeBundler();
        const auto closeOne = [&] {
            bundler->postSerialized(logMessageBytes("line"), Kind::kLogMessage);
            bundler->drainPending();
            bundler->rotate();
        };
        closeOne();
        advance(599 * kSecond);
        closeOne();  // two closes, 599 s after the line: none
        advance(1 * kSecond);
        closeOne();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(TestSupport::countMatches(*log, " D .* 05 c112:216 \\d+,\\d+,\\d+,\\d+\n"), 2u)
        << *log;
    // The second line counts the closes since the first: the two at 599 s (one of them of an
    // empty bundle) and the one at 600 s, with their two items.
    EXPECT_EQ(TestSupport::countMatches(*log, " D .* 05 c112:216 3,2,\\d+,\\d+\n"), 1u) << *log;
}

TEST(BundleNames, OpenAndFinalNamesKeepTheirFormat) {
    EXPECT_EQ(BundleFile::openName(1700000000, 5), "/AT1700000000005.dat_");
    EXPECT_EQ(BundleFile::openName(1700000000, 0), "/AT1700000000000.dat_");
    EXPECT_EQ(BundleFile::openName(1700000000, 999), "/AT1700000000999.dat_");
    EXPECT_EQ(BundleFile::openName(7, 42), "/AT7042.dat_");

    struct Case {
        const char* open;
        uint64_t count;
        const char* final;
    };
    const Case cases[] = {
        {"/c/AT1700000000005.dat_", 42, "/c/AT1700000000005_42.dat"},
        {"/c/AT1700000000005.dat_", 1, "/c/AT1700000000005_1.dat"},
        {"/c/AT1700000000005.dat_", 5000, "/c/AT1700000000005_5000.dat"},
        {"abc", 3, "_3.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TelemetryBundler::makeFinalPath(c.open, c.count), c.final);
    }
}

TEST_F(TelemetryBundlerTest, ABundleIsNamedAfterTheMillisecondItWasOpened) {
    // An hour ahead, so that no stamp handed out before in this process is later than it.
    const int64_t seconds = Agent::Clock::system().realtimeNs() / kSecond + 3600;
    TestSupport::ManualClock clock(seconds * kSecond + 5'999'999);
    auto bundler = makeBundler(options(), clock);
    EXPECT_EQ(fs::path(bundler->openBundlePath()).filename(),
              "AT" + std::to_string(seconds) + "005.dat_");

    clock.advanceNs(994'000'001);  // the next second's first millisecond
    bundler->postSerialized(logMessageBytes("line"), Kind::kLogMessage);
    bundler->drainPending();
    bundler->rotate();
    EXPECT_EQ(fs::path(bundler->openBundlePath()).filename(),
              "AT" + std::to_string(seconds + 1) + "000.dat_");
    ASSERT_EQ(listener_.announced().size(), 1u);
    EXPECT_EQ(fs::path(listener_.announced()[0].path).filename(),
              "AT" + std::to_string(seconds) + "005_1.dat");
}

TEST(BundleNames, ABundleNeverReplacesAnExistingFile) {
    TestSupport::TempDir dir;
    BundleFile first;
    ASSERT_TRUE(first.create(dir.path().string(), 1).ok());
    // A file left by an earlier run under the name this bundle would get.
    const std::string taken = TelemetryBundler::makeFinalPath(first.path(), 2);
    TestSupport::writeWholeFile(taken, "earlier run");
    ASSERT_TRUE(first.append("x", 1).ok());

    std::string published;
    ASSERT_TRUE(first.publish(2, published).ok());
    EXPECT_NE(published, taken);
    EXPECT_EQ(TestSupport::readWholeFile(taken), "earlier run");
    EXPECT_EQ(TestSupport::readWholeFile(published), "x");
    EXPECT_EQ(BundleReader::countInName(published), 2u);

    // Two bundles asked for the same millisecond get different names.
    BundleFile second;
    BundleFile third;
    ASSERT_TRUE(second.create(dir.path().string(), 1).ok());
    ASSERT_TRUE(third.create(dir.path().string(), 1).ok());
    EXPECT_NE(second.path(), third.path());
}

TEST_F(TelemetryBundlerTest, RecordsPostedThroughTheSinksReachBundleFiles) {
    TelemetryBundlerImpl bundler(options(), Agent::Clock::system(), permissionCheck_);
    bundler.setListener(&listener_);
    EventTaggerImpl tagger(true);
    HashCache hashes(Agent::Clock::system());
    FileModSinkImpl fileSink(bundler, tagger, Agent::Clock::system(),
                             std::chrono::milliseconds(50));
    TestSupport::FakeExecHistory history;
    ProcessSinkImpl processSink(bundler, tagger, hashes, history, Agent::Clock::system());
    MiscSinkImpl miscSink(bundler, tagger, Agent::Clock::system());
    bundler.start();
    ASSERT_TRUE(fileSink.start());
    ASSERT_TRUE(processSink.start());
    ASSERT_TRUE(miscSink.start());

    auto file = std::make_shared<abschema::FileEventData>();
    file->operation = abschema::FileEventData::kOpenForWrite;
    file->path = "/tmp/through-the-sink";
    fileSink.postTelemetry(file);
    // A process that lives until its record is checked, so that its executable is hashed.
    const std::string program = TestSupport::writeSleepProgram((temp_.path() / "program").string());
    TestSupport::RunningProgram running({program, "600"});
    auto process = std::make_shared<abschema::ProcessEventData>();
    process->eventFlags = abschema::ProcessEventData::kExec;
    process->target.pid = running.pid();
    process->target.exeInode = running.executableInode();
    process->target.exePath = program;
    processSink.postTelemetry(process);
    auto volume = std::make_shared<abschema::VolumeEventData>();
    volume->operation = abschema::VolumeEventData::kMount;
    volume->mntTo = "/media/disk";
    miscSink.postTelemetry(volume);

    // The sinks hand over what they hold when they stop, before the bundler stops.
    EXPECT_TRUE(fileSink.stop());
    EXPECT_TRUE(processSink.stop());
    EXPECT_TRUE(miscSink.stop());
    bundler.stop();

    const std::vector<DecodedBundle> bundles = decodeBundleDirectory(cache());
    EXPECT_EQ(listener_.announced().size(), bundles.size());
    const auto files = messagesOfKind<telem::FileModEvent>(bundles, Kind::kFileMod);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].batch(0).filepath(), "/tmp/through-the-sink");
    const auto processes = messagesOfKind<telem::ProcessEvent>(bundles, Kind::kProcess);
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].target().pid(), static_cast<uint64_t>(running.pid()));
    EXPECT_EQ(processes[0].target().executable().path(), program);
    EXPECT_EQ(processes[0].target().executable().hashes().sha256().size(), 64u);
    const auto volumes = messagesOfKind<telem::VolumeActivityEvent>(bundles, Kind::kVolumeActivity);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].mntto(), "/media/disk");
}

// Keeps what a compressor hands on.
struct CompressedBytes final : Compressor::Listener {
    std::string bytes;
    void onCompressedData(const char* data, std::size_t length) override {
        bytes.append(data, length);
    }
};

// The bytes of a bundle file whose writer stopped: the placeholder prefix, then a frame of the
// items flushed after each group; `cuts` receives the frame's length after each flush.
std::string unfinishedBundle(
    const std::vector<std::vector<std::pair<uint16_t, std::string>>>& groups,
    std::vector<std::size_t>& cuts) {
    CompressedBytes output;
    output.bytes.assign(8, '\0');
    auto compressor = LZ4Compressor::create(&output, 1);
    std::string error;
    EXPECT_EQ(compressor->begin(error), 0);
    for (const auto& group : groups) {
        for (const auto& [kind, message] : group) {
            const auto prefix =
                TelemetryEncoder::makeFramePrefix(static_cast<uint32_t>(message.size()), kind);
            std::string item(prefix.begin(), prefix.end());
            item += message;
            EXPECT_EQ(compressor->write(item.data(), item.size()), 0);
        }
        EXPECT_EQ(compressor->flush(), 0);
        cuts.push_back(output.bytes.size());
    }
    return output.bytes;
}

std::vector<std::string> logTexts(const DecodedBundle& bundle) {
    std::vector<std::string> texts;
    for (const auto& item : bundle.items) {
        if (item.kind == Kind::kLogMessage && item.message) {
            texts.push_back(
                static_cast<const telem::LogMessage&>(*item.message).logs(0).log_message());
        }
    }
    return texts;
}

TEST_F(TelemetryBundlerTest, UnfinishedBundlesAreRecoveredOnceIntoValidBundles) {
    const auto log = [](const std::string& text) {
        return std::make_pair(static_cast<uint16_t>(Kind::kLogMessage), logMessageBytes(text));
    };
    std::vector<std::size_t> cuts;
    const std::string twoBlocks =
        unfinishedBundle({{log("a1"), log("a2"), log("a3")}, {log("b1"), log("b2")}}, cuts);
    telem::UpgradeStatusEvent upgrade;
    upgrade.set_requested_version("1.2.28");
    std::vector<std::size_t> statusCuts;
    const std::string status = unfinishedBundle(
        {{{static_cast<uint16_t>(Kind::kUpgradeStatus), upgrade.SerializeAsString()}}}, statusCuts);
    // A bundle that was closed whole but never got its final name.
    const std::string whole = [] {
        TestSupport::TempDir other;
        TelemetryBundlerImpl::Options opts;
        opts.directory = other.path().string();
        TestSupport::ManualClock clock(Agent::Clock::system().realtimeNs());
        PermissionCheckTime check;
        TelemetryBundlerImpl writer(opts, clock, check);
        for (const char* text : {"w1", "w2"}) {
            writer.postSerialized(logMessageBytes(text), Kind::kLogMessage);
        }
        writer.drainPending();
        std::string bytes;
        writer.rotate();
        for (const auto& entry : fs::directory_iterator(other.path())) {
            if (entry.path().extension() == ".dat") {
                bytes = TestSupport::readWholeFile(entry.path());
            }
        }
        return bytes;
    }();

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> texts;  // the log items expected back
        uint16_t bundleType;
    };
    const Case cases[] = {
        {"cut right after the first flush",
         twoBlocks.substr(0, cuts[0]),
         {"a1", "a2", "a3"},
         kTelemetryBundle},
        {"cut inside the second block",
         twoBlocks.substr(0, cuts[0] + 9),
         {"a1", "a2", "a3"},
         kTelemetryBundle},
        {"both blocks, frame never ended",
         twoBlocks,
         {"a1", "a2", "a3", "b1", "b2"},
         kTelemetryBundle},
        {"closed whole, never named", whole, {"w1", "w2"}, kTelemetryBundle},
        {"a status item", status, {}, kStatusBundle},
        {"cut inside the frame header", twoBlocks.substr(0, 12), {}, kTelemetryBundle},
        {"not a bundle at all", std::string(100, 'x'), {}, kTelemetryBundle},
    };
    fs::create_directories(cache());
    const int64_t firstStamp = 1600000000000;
    std::vector<std::string> leftovers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        leftovers.push_back(
            (cache() / ("AT" + std::to_string(firstStamp + static_cast<int64_t>(i)) + ".dat_"))
                .string());
        TestSupport::writeWholeFile(leftovers.back(), cases[i].bytes);
    }
    TestSupport::writeWholeFile(cache() / "AT1600000000999.rcv_", "cut short");

    auto bundler = makeBundler();
    const std::string own = bundler->openBundlePath();
    const BundleSalvage::Report report = bundler->recoverUnfinished();
    EXPECT_EQ(report.leftovers, std::size(cases));
    EXPECT_EQ(report.bundles, 5u);
    EXPECT_EQ(report.items, 3u + 3 + 5 + 2 + 1);
    EXPECT_EQ(report.empty, 2u);
    EXPECT_EQ(report.failed, 0u);
    // Recovered bundles count among the bundles made; the bundler's own is not closed yet.
    EXPECT_EQ(bundler->getStatistics().files, 5u);
    EXPECT_EQ(bundler->getStatistics().items, 3u + 3 + 5 + 2 + 1);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(fs::exists(leftovers[i]));
        const std::size_t count = cases[i].bundleType == kStatusBundle ? 1 : cases[i].texts.size();
        const fs::path recovered = TelemetryBundler::makeFinalPath(leftovers[i], count);
        if (count == 0) {
            continue;
        }
        ASSERT_TRUE(fs::exists(recovered));
        const DecodedBundle bundle = TestSupport::decodeBundleFile(recovered);
        EXPECT_EQ(bundle.bundleType, cases[i].bundleType);
        EXPECT_EQ(bundle.items.size(), count);
        EXPECT_EQ(logTexts(bundle), cases[i].texts);
    }
    EXPECT_EQ(listener_.announced().size(), 5u);
    EXPECT_TRUE(fs::exists(own)) << "the bundler's own open file is left alone";
    EXPECT_FALSE(fs::exists(cache() / "AT1600000000999.rcv_"));

    // Again, and after a run that died between making a bundle and removing its leftover:
    // nothing is made twice.
    TestSupport::writeWholeFile(leftovers[2], twoBlocks);
    const BundleSalvage::Report again = bundler->recoverUnfinished();
    EXPECT_EQ(again.leftovers, 1u);
    EXPECT_EQ(again.bundles, 0u);
    EXPECT_FALSE(fs::exists(leftovers[2]));
    EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())), 3u + 3 + 5 + 2 + 1);
    EXPECT_EQ(listener_.announced().size(), 5u);
    EXPECT_EQ(bundler->getStatistics().files, 5u);
}

TEST(BundleFile, OnlyALiveWritersLockMarksAFileAsBeingWrittenAndRemovalReportsTheTruth) {
    TestSupport::TempDir dir;
    const std::string path = (dir / "AT1600000000000.dat_").string();
    BundleFile file;
    ASSERT_TRUE(file.createAt(dir.path().string(), path).ok());
    EXPECT_TRUE(BundleFile::isBeingWritten(path));
    ASSERT_TRUE(file.close().ok());
    errno = EWOULDBLOCK;  // left over from an earlier call: no lock is held
    EXPECT_FALSE(BundleFile::isBeingWritten(path));

    EXPECT_TRUE(file.remove().ok());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file.remove().code, ENOENT);
}

// The warning about unfinished bundles comes only when some were found, with its figures: found,
// bundles made, items, files without a whole item, files kept.
TEST_F(TelemetryBundlerTest, RecoveryWarnsOnlyWhenItFoundUnfinishedBundles) {
    fs::create_directories(cache());
    const auto recoveryLog = [this](size_t leftovers) {
        return TestSupport::logLinesOf([this, leftovers] {
            auto bundler = makeBundler();
            EXPECT_EQ(bundler->recoverUnfinished().leftovers, leftovers);
        });
    };
    const std::optional<std::string> quiet = recoveryLog(0);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->find("recovered unfinished bundles"), std::string::npos) << *quiet;

    TestSupport::writeWholeFile(cache() / "AT1600000000000.dat_",
                                TestSupport::makeBundleBytes(3, 4));
    TestSupport::writeWholeFile(cache() / "AT1600000000001.dat_", std::string(100, 'x'));
    const std::optional<std::string> found = recoveryLog(2);
    ASSERT_TRUE(found);
    EXPECT_EQ(TestSupport::countOccurrences(*found, "recovered unfinished bundles"), 1u) << *found;
    EXPECT_TRUE(
        TestSupport::hasLogLine(*found, 'W', "05 c112:520 recovered unfinished bundles 2 1 3 1 0"))
        << *found;
}

TEST_F(TelemetryBundlerTest, ARecoveredBundleHoldsNoMoreItemsThanABundleMay) {
    // A leftover no writer of ours made: more items than one bundle may carry.
    fs::create_directories(cache());
    const fs::path leftover = cache() / "AT1600000000000.dat_";
    TestSupport::writeWholeFile(leftover, TestSupport::makeBundleBytes(5001, 4));

    auto bundler = makeBundler();
    const BundleSalvage::Report report = bundler->recoverUnfinished();
    EXPECT_EQ(report.bundles, 1u);
    EXPECT_EQ(report.items, 5000u);
    const fs::path recovered = TelemetryBundler::makeFinalPath(leftover.string(), 5000);
    ASSERT_TRUE(fs::exists(recovered));
    EXPECT_EQ(TestSupport::decodeBundleFile(recovered).items.size(), 5000u);
}

TEST_F(TelemetryBundlerTest, ClosingTheStreamLeavesARecoverableFileAndTheNextItemANewBundle) {
    auto bundler = makeBundler();
    for (const char* text : {"s1", "s2"}) {
        bundler->postSerialized(logMessageBytes(text), Kind::kLogMessage);
    }
    bundler->drainPending();
    const std::string closed = bundler->openBundlePath();
    bundler->closeStream();
    EXPECT_TRUE(bundler->openBundlePath().empty());
    EXPECT_TRUE(listener_.announced().empty()) << "an unfinished bundle is not announced";
    std::vector<BundleItem> items;
    (void)BundleReader::recoverItems(TestSupport::readWholeFile(closed), items);
    EXPECT_EQ(items.size(), 2u) << "everything written so far is in the file";
    bundler->closeStream();  // nothing open: nothing happens

    bundler->postSerialized(logMessageBytes("s3"), Kind::kLogMessage);
    bundler->drainPending();
    EXPECT_NE(bundler->openBundlePath(), closed);
    bundler->rotate();
    ASSERT_EQ(listener_.announced().size(), 1u);
    EXPECT_EQ(logTexts(TestSupport::decodeBundleFile(listener_.announced()[0].path)),
              std::vector<std::string>{"s3"})
        << "the new bundle starts a frame of its own";

    const BundleSalvage::Report report = bundler->recoverUnfinished();
    EXPECT_EQ(report.bundles, 1u);
    EXPECT_EQ(report.items, 2u);
    EXPECT_EQ(bundler->getWriteErrorCount(), 0u);
}

TEST_F(TelemetryBundlerTest, WhatTheWorkerWroteIsRecoverableWithinTheFlushInterval) {
    TelemetryBundlerImpl::Options opts = options();
    opts.flushInterval = std::chrono::milliseconds(300);
    auto bundler = makeBundler(opts, Agent::Clock::system());
    bundler->start();
    // The most whole items any file in the cache holds, once it reaches `wanted` or after 3 s.
    const auto recoverable = [&](std::size_t wanted) {
        std::size_t found = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (found < wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const auto& entry : fs::directory_iterator(cache())) {
                std::vector<BundleItem> items;
                (void)BundleReader::recoverItems(TestSupport::readWholeFile(entry.path()), items);
                found = std::max(found, items.size());
            }
        }
        return found;
    };
    // Small items stay far below one block: only a flush puts them into the file.
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < 20; ++i) {
            bundler->postSerialized(logMessageBytes("item " + std::to_string(i)),
                                    Kind::kLogMessage);
        }
        EXPECT_EQ(recoverable(20u * round), 20u * round);
    }
    bundler->stop();
    EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())), 40u);
}

// At the stop, a record posted while what is pending is written out (here by the listener, as the
// channel may log when it is told of a bundle) is written too; a producer that never stops posting
// cannot hold the stop up for good.
TEST_F(TelemetryBundlerTest, StopWritesWhatIsPostedWhileItDrainsYetNeverWaitsForever) {
    // Posts a status record, which closes a bundle of its own, each time a bundle is announced.
    class PostingListener final : public TelemetryBundler::Listener {
    public:
        explicit PostingListener(int limit) : limit(limit) {}
        uint64_t bundleReady(const std::string&, uint64_t) override {
            if (bundler != nullptr && posts < limit.load()) {
                ++posts;
                bundler->postTelemetry(isolationStatus("posted at an announcement"));
            }
            return 0;
        }
        TelemetryBundlerImpl* bundler = nullptr;
        std::atomic<int> posts{0};
        std::atomic<int> limit;
    };
    struct Case {
        const char* name;
        int limit;
    };
    for (const Case c : {Case{"five records posted during the stop", 5},
                         Case{"a producer that never stops", std::numeric_limits<int>::max()}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        PostingListener listener(c.limit);
        TelemetryBundlerImpl::Options opts = options();
        // The worker looks once at the start, then only at the stop.
        opts.busyPause = std::chrono::hours(1);
        opts.idlePause = std::chrono::hours(1);
        TelemetryBundlerImpl bundler(opts, clock_, permissionCheck_);
        listener.bundler = &bundler;
        bundler.setListener(&listener);
        bundler.start();
        bundler.postTelemetry(isolationStatus("posted before the stop"));
        auto stopped = std::async(std::launch::async, [&] { bundler.stop(); });
        const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        listener.limit = 0;  // lets a stop that waits for the producer end
        stopped.wait();
        bundler.setListener(nullptr);
        EXPECT_TRUE(returned) << "the stop waited for a producer that never stops";
        if (c.limit == 5) {
            EXPECT_EQ(listener.posts.load(), 5);
            EXPECT_EQ(TestSupport::itemCount(decodeBundleDirectory(cache())), 6u)
                << "records posted during the stop were lost";
        }
    }
}

// A worker with nothing to do sleeps its idle pause between looks, not the short pause it takes
// after work: an idle agent wakes a few times a second, not a hundred.
TEST_F(TelemetryBundlerTest, AnIdleWorkerWakesOnlyOnceEachIdlePause) {
    const auto taskIds = [] {
        std::set<std::string> ids;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            ids.insert(entry.path().filename().string());
        }
        return ids;
    };
    // Times the thread went to sleep of its own accord.
    const auto sleeps = [](const std::string& tid) {
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
        return -1L;
    };
    TelemetryBundlerImpl::Options opts = options();
    opts.busyPause = std::chrono::milliseconds(1);
    opts.idlePause = std::chrono::milliseconds(200);
    auto bundler = makeBundler(opts);
    const std::set<std::string> before = taskIds();
    bundler->start();
    std::vector<std::string> started;
    for (const std::string& id : taskIds()) {
        if (before.count(id) == 0) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u) << "the worker is the one new thread";
    // From the worker's first sleep on (its start may sleep too), until it has gone to sleep five
    // times more: waits never end early, so five idle pauses take a second at least, where pauses
    // of 1 ms would take milliseconds. Its first sleep is seen a little late, hence the slack.
    using Clock = std::chrono::steady_clock;
    const auto sleptMoreThan = [&](long count, Clock::time_point& seen) {
        return TestSupport::waitUntil(
            [&] {
                seen = Clock::now();
                return sleeps(started[0]) > count;
            },
            std::chrono::seconds(30));
    };
    Clock::time_point firstSeen;
    Clock::time_point lastSeen;
    const long initial = sleeps(started[0]);
    const bool first = sleptMoreThan(initial, firstSeen);
    const long counted = sleeps(started[0]);
    const bool more = first && sleptMoreThan(counted + 4, lastSeen);
    bundler->stop();
    ASSERT_GE(initial, 0);
    ASSERT_TRUE(more) << "the idle worker stopped looking";
    EXPECT_GE(lastSeen - firstSeen, std::chrono::milliseconds(800));
}

// The agent's bundler runs with these pauses; the tests that shorten them show nothing of them.
TEST(TelemetryBundlerOptions, WorkerPausesTenMillisecondsAfterWorkAndAQuarterSecondIdle) {
    const TelemetryBundlerImpl::Options options;
    EXPECT_EQ(options.busyPause, std::chrono::milliseconds(10));
    EXPECT_EQ(options.idlePause, std::chrono::milliseconds(250));
    EXPECT_EQ(options.flushInterval, std::chrono::milliseconds(1000));
}

}  // namespace

TEST_F(TelemetryBundlerTest, BundleHoldsTheFrameThatItsItemsWrittenOneByOneMake) {
    // Items of many sizes, some larger than a compressed block, so that blocks end inside items.
    std::mt19937 rng(11);
    std::vector<std::string> messages;
    for (int i = 0; i < 200; ++i) {
        messages.push_back(logMessageBytes("line " + std::to_string(i)));
    }
    for (std::size_t size : {64 * 1024, 300 * 1024, 1024, 100 * 1024, 7}) {
        messages.push_back(logMessageBytes(noisyText(size, rng)));
    }
    auto bundler = makeBundler();
    for (const std::string& message : messages) {
        bundler->postSerialized(message, Kind::kLogMessage);
    }
    bundler->drainPending();
    bundler->rotate();

    CompressedBytes expected;
    auto compressor = LZ4Compressor::create(&expected, 1);
    std::string error;
    ASSERT_EQ(compressor->begin(error), 0);
    for (const std::string& message : messages) {
        const auto prefix = TelemetryEncoder::makeFramePrefix(
            static_cast<uint32_t>(message.size()), static_cast<uint16_t>(Kind::kLogMessage));
        std::string item(prefix.begin(), prefix.end());
        item += message;
        ASSERT_EQ(compressor->write(item.data(), item.size()), 0);
    }
    ASSERT_EQ(compressor->end(), 0);

    ASSERT_EQ(listener_.announced().size(), 1u);
    const std::string file = TestSupport::readWholeFile(listener_.announced()[0].path);
    ASSERT_GT(file.size(), 8u);
    EXPECT_TRUE(file.compare(8, std::string::npos, expected.bytes) == 0)
        << "the bundle's frame differs from the frame of its items written one by one";
    EXPECT_EQ(listener_.announced()[0].count, messages.size());
}
