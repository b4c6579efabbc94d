#include "pipeline/bundler/telemetry_bundler_impl.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "pipeline/bundle/bundle_file_prefix.h"
#include "pipeline/compress/lz4_compressor.h"
#include "pipeline/encoder/telemetry_encoder.h"
#include "schemas/frame_prefix.h"
#include "shared/clock.h"
#include "shared/private_files.h"
#include "shared/string_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Bundler, 0xc112};

using Agent::kNsPerMs;
using Agent::kNsPerSecond;
// Bundles hold other users' command lines and file names: the cache is for root alone, whatever
// the installation root's mode.
constexpr fs::perms kCacheDirectoryBits = fs::perms::owner_all;
constexpr int64_t kStatsLineSeconds = 600;
constexpr uint64_t kMaxQueueForAgeRule = 4;
// 256 KB LZ4 blocks.
constexpr uint8_t kBlockSizeIndex = 1;
// Items are handed to the compressor a whole block at a time, which it compresses where they lie
// instead of copying them into its own buffer first, one small write after another. The frame is
// the same: a block holds the same bytes and is emitted after the same item.
constexpr std::size_t kStagedBlockBytes = 256 * 1024;
// Items a drained pending list keeps room for; a list that grew beyond it in a burst is let go.
constexpr std::size_t kKeptPendingCapacity = 4096;
// At the stop, what is pending is written; producers that go on posting meanwhile cannot hold
// the stop up for longer than this many passes.
constexpr int kFinalDrainPasses = 100;

// Shared by every bundler of the agent.
PermissionCheckTime gLastPermissionCheck;

TelemetryBundlerImpl::Options agentOptions() {
    TelemetryBundlerImpl::Options options;
    options.directory = AgentPaths::instance().telemetryCacheDir();
    options.anchor = AgentPaths::instance().installRoot();
    return options;
}

}  // namespace

TelemetryBundler& TelemetryBundler::instance() {
    static TelemetryBundlerImpl bundler(agentOptions(), Agent::Clock::system(),
                                        gLastPermissionCheck);
    return bundler;
}

std::shared_ptr<TelemetryBundler> TelemetryBundler::create() {
    return std::make_shared<TelemetryBundlerImpl>(agentOptions(), Agent::Clock::system(),
                                                  gLastPermissionCheck);
}

std::shared_ptr<Compressor> TelemetryBundlerImpl::makeLz4Compressor(
    Compressor::Listener* listener) {
    return LZ4Compressor::create(listener, kBlockSizeIndex);
}

TelemetryBundlerImpl::TelemetryBundlerImpl(Options options, const Agent::Clock& clock,
                                           PermissionCheckTime& lastPermissionCheck)
    : options_(std::move(options)), clock_(clock), lastPermissionCheck_(lastPermissionCheck) {
    staged_.reserve(2 * kStagedBlockBytes);
    std::shared_ptr<Compressor> compressor = options_.makeCompressor(this);
    std::string error;
    if (!compressor || compressor->begin(error) != 0) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:101 init error {}", error);
    } else {
        compressor_ = std::move(compressor);
    }
    openBundleFile();
}

TelemetryBundlerImpl::~TelemetryBundlerImpl() {
    // The listener may be gone already when this runs at process exit.
    setListener(nullptr);
    stop();
    if (file_.isOpen()) {
        closeBundle(BundleFilePrefix::kTelemetryBundle);
    }
}

void TelemetryBundlerImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    // A pending item without a record is a serialized one: an empty pointer would be framed as an
    // empty item of kind 0, which no reader can take.
    if (!record) {
        return;
    }
    PendingItem item;
    item.record = std::move(record);
    append(std::move(item));
}

void TelemetryBundlerImpl::postSerialized(const std::string& bytes, int type) {
    PendingItem item;
    item.bytes = bytes;
    item.type = type;
    append(std::move(item));
}

TelemetryBundlerImpl::PendingList& TelemetryBundlerImpl::pendingListOfThisThread() {
    // Threads are dealt the lists in turn as they first post.
    static std::atomic<std::size_t> nextList{0};
    thread_local const std::size_t list = nextList++ % kPendingLists;
    return pending_[list];
}

void TelemetryBundlerImpl::append(PendingItem item) {
    PendingList& list = pendingListOfThisThread();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.items.push_back(std::move(item));
}

void TelemetryBundlerImpl::start() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (worker_.joinable()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:65 ");  // already started
        return;
    }
    running_ = true;
    try {
        worker_ = std::thread(&TelemetryBundlerImpl::run, this);
    } catch (...) {
        running_ = false;
        throw;
    }
}

void TelemetryBundlerImpl::stop() {
    std::lock_guard<std::mutex> control(controlMutex_);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TelemetryBundlerImpl::setListener(TelemetryBundler::Listener* listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = listener;
}

BundleStatistics TelemetryBundlerImpl::getStatistics() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    return statsTotal_;
}

TelemetryLimits TelemetryBundlerImpl::getDefaultLimits() const { return TelemetryLimits{}; }

uint64_t TelemetryBundlerImpl::getWriteErrorCount() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    return writeErrors_;
}

void TelemetryBundlerImpl::rotate() { closeAndReopen(BundleFilePrefix::kTelemetryBundle); }

void TelemetryBundlerImpl::run() {
    if (options_.recoverUnfinished) {
        (void)recoverUnfinished();
    }
    while (running_) {
        const bool idle = drainPending() == 0;
        flushIfDue();
        std::unique_lock<std::mutex> lock(wakeMutex_);
        wake_.wait_for(lock, idle ? options_.idlePause : options_.busyPause,
                       [this] { return !running_; });
    }
    for (int pass = 0; pass < kFinalDrainPasses && drainPending() != 0; ++pass) {
    }
    closeBundle(BundleFilePrefix::kTelemetryBundle);
    OMBREL_LOG('D', kLog, "{:02d} {:x}:332 ");  // the worker ends
}

BundleSalvage::Report TelemetryBundlerImpl::recoverUnfinished() {
    const BundleSalvage::Report report = BundleSalvage::recover(
        options_.directory, file_.isOpen() ? file_.path() : std::string(), options_.makeCompressor,
        [this](const std::string& path, uint64_t itemCount) {
            {
                std::lock_guard<std::mutex> lock(statsMutex_);
                statsTotal_.files += 1;
                statsTotal_.items += itemCount;
            }
            std::lock_guard<std::mutex> lock(listenerMutex_);
            if (listener_ != nullptr) {
                lastQueueLength_ = listener_->bundleReady(path, itemCount);
            }
        });
    if (report.leftovers != 0) {
        // Unfinished files found, bundles and items recovered from them, files without a whole
        // item, files kept because their bundle could not be written.
        OMBREL_LOG('W', kLog, "{:02d} {:x}:520 recovered unfinished bundles {} {} {} {} {}",
                   report.leftovers, report.bundles, report.items, report.empty, report.failed);
    }
    return report;
}

void TelemetryBundlerImpl::flushIfDue() {
    if (!unflushed_ || !compressor_ || !file_.isOpen()) {
        return;
    }
    const int64_t now = clock_.monotonicNs();
    if (now - lastFlushNs_ < std::chrono::nanoseconds(options_.flushInterval).count()) {
        return;
    }
    lastFlushNs_ = now;
    unflushed_ = false;
    flushStagedToFile();
}

void TelemetryBundlerImpl::flushStagedToFile() {
    writeStaged(true);
    noteCompressorResult(compressor_->flush());
}

void TelemetryBundlerImpl::countIoError(const std::string& message) {
    OMBREL_LOG('W', kLog, "{:02d} {:x}:282 io error {}", message);
    std::lock_guard<std::mutex> lock(statsMutex_);
    ++writeErrors_;
}

size_t TelemetryBundlerImpl::drainPending() {
    size_t taken = 0;
    for (PendingList& list : pending_) {
        {
            std::lock_guard<std::mutex> lock(list.mutex);
            if (list.items.empty()) {
                continue;
            }
            draining_.swap(list.items);
        }
        taken += draining_.size();
        for (PendingItem& item : draining_) {
            processItem(item);
            // The record goes here, on the worker, as soon as it is written.
            item.record.reset();
        }
        draining_.clear();
        if (draining_.capacity() > kKeptPendingCapacity) {
            // A burst's buffer is not kept for good: it would hold its peak until the next one.
            std::vector<PendingItem>().swap(draining_);
        }
        {
            // Hand the grown buffer back so that producers do not reallocate it pass after pass.
            std::lock_guard<std::mutex> lock(list.mutex);
            if (list.items.empty()) {
                list.items.swap(draining_);
            }
        }
    }
    return taken;
}

void TelemetryBundlerImpl::processItem(const PendingItem& item) {
    const int32_t kind = item.record ? item.record->getType() : item.type;
    const bool status = BundleFilePrefix::isStatusKind(kind);
    // An item is framed straight behind the items staged before it. A status item closes the open
    // bundle before it is written, so it is framed apart and staged after the close.
    std::string& frame = status ? itemBuffer_ : staged_;
    const std::size_t start = status ? 0 : staged_.size();
    frame.resize(start);
    frame.append(FramePrefix::kSize, '\0');
    if (item.record) {
        if (!TelemetryEncoder::encodeRecord(item.record, frame)) {
            frame.resize(start);
            OMBREL_LOG('W', kLog, "{:02d} {:x}:146 data error {}", kind);
            return;
        }
    } else {
        frame.append(item.bytes);
    }
    const std::size_t length = frame.size() - start;
    const int64_t now = nowNs();

    if (status) {
        closeAndReopen(BundleFilePrefix::kTelemetryBundle);
    }
    if (!file_.isOpen() && (!openFailed_ || now / kNsPerSecond - lastOpenAttemptSeconds_ >= 1)) {
        openBundleFile();
    }
    if (!file_.isOpen() || !compressor_) {
        frame.resize(start);
        discardItems(1);
        return;
    }

    const auto prefix = TelemetryEncoder::makeFramePrefix(
        static_cast<uint32_t>(length - FramePrefix::kSize), static_cast<uint16_t>(kind));
    std::memcpy(frame.data() + start, prefix.data(), prefix.size());
    ++itemCount_;
    itemBytes_ += length;
    if (status) {
        staged_.append(itemBuffer_);
    }
    unflushed_ = true;
    writeStaged(false);
    if (broken_) {
        // The frame or the file is incomplete: drop this bundle now rather than grow it further.
        closeAndReopen(BundleFilePrefix::kTelemetryBundle);
        return;
    }

    if (status) {
        closeAndReopen(BundleFilePrefix::kStatusBundle);
        return;
    }
    const TelemetryLimits& limits = options_.limits;
    const bool oldEnough = lastQueueLength_ <= kMaxQueueForAgeRule &&
                           now / kNsPerSecond - openTimeNs_ / kNsPerSecond >= limits.maxAgeSeconds;
    if (oldEnough || fileBytes_ >= limits.maxFileBytes || itemCount_ >= limits.maxItems) {
        closeAndReopen(BundleFilePrefix::kTelemetryBundle);
    }
}

void TelemetryBundlerImpl::writeStaged(bool all) {
    std::size_t written = 0;
    while (all ? written < staged_.size() : staged_.size() - written >= kStagedBlockBytes) {
        const std::size_t length = std::min(kStagedBlockBytes, staged_.size() - written);
        noteCompressorResult(compressor_->write(staged_.data() + written, length));
        written += length;
    }
    staged_.erase(0, written);
}

void TelemetryBundlerImpl::noteCompressorResult(int result) {
    if (result != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:307 write error {}", result);
        broken_ = true;
    }
}

void TelemetryBundlerImpl::closeStream() {
    // An open file always has its compressor (openBundleFile opens none without one).
    if (!file_.isOpen()) {
        return;
    }
    // Everything written so far reaches the file, whose frame stays open for a later recovery;
    // the compressor then starts the next bundle's frame afresh.
    flushStagedToFile();
    const Result closed = file_.close();
    (void)compressor_->end();  // its end mark has no file to go to
    unflushed_ = false;
    if (!closed.ok()) {
        countIoError(closed.message);
    }
}

void TelemetryBundlerImpl::closeAndReopen(uint16_t bundleType) {
    closeBundle(bundleType);
    openBundleFile();
}

void TelemetryBundlerImpl::openBundleFile() {
    openTimeNs_ = nowNs();
    const int64_t seconds = openTimeNs_ / kNsPerSecond;
    lastOpenAttemptSeconds_ = seconds;
    openFailed_ = true;
    if (!compressor_) {
        return;
    }

    // The folder is opened from the installation root without following links every time: a
    // cache folder that someone who may write the root renamed away and replaced (by a link, or
    // by a folder of their own) is moved aside, and no mode change reaches what a link names.
    const std::string& directory = options_.directory;
    FSUtils::PrivateDirectoryReport report;
    Agent::ScopedFd directoryFd;
    const Result made = FSUtils::openPrivateDirectory(options_.anchor, directory,
                                                      kCacheDirectoryBits, directoryFd, report);
    for (const std::string& entry : report.movedAside) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:436 not the agent's own, moved aside: {}",
                   Agent::escapeForLog(entry));
    }
    if (report.failedStep == FSUtils::DirectoryStep::kCreate) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:431 filesystem error {}", made.message);
        return;
    }
    if (!made.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:466 {} {}", made.code, made.message);
    } else if (report.bitsChanged) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:468 restored permissions on {}", directory);
    }
    if (lastPermissionCheck_.seconds.load() == 0) {
        // Bundles an older run left readable by others, reached through the folder just opened
        // without following links.
        if (directoryFd) {
            (void)FSUtils::restrictFilesToOwner(directoryFd.get());
        }
    }
    lastPermissionCheck_.seconds = seconds;

    const Result created = file_.create(directory, openTimeNs_ / kNsPerMs);
    if (!created.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:493 create failed {} {}", file_.path(), created.code);
        return;
    }
    itemCount_ = 0;
    fileBytes_ = 0;
    itemBytes_ = 0;
    broken_ = false;
    openFailed_ = false;
    // Room for the file prefix, which is known only once the frame has ended.
    const std::array<uint8_t, BundleFilePrefix::kSize> placeholder{};
    writeUncompressed(placeholder.data(), placeholder.size());
}

void TelemetryBundlerImpl::closeBundle(uint16_t bundleType) {
    if (!file_.isOpen()) {
        staged_.clear();
        return;
    }
    if (compressor_) {
        writeStaged(true);
        noteCompressorResult(compressor_->end());
    }
    if (itemCount_ != 0 && !broken_) {
        const auto prefix = TelemetryEncoder::makeFilePrefix(
            static_cast<uint32_t>(fileBytes_ - BundleFilePrefix::kSize), bundleType);
        const Result written = file_.overwriteStart(prefix.data(), prefix.size());
        if (!written.ok()) {
            countIoError(written.message);
            broken_ = true;
        }
    }
    const Result closed = file_.close();
    const int64_t nowSeconds = nowNs() / kNsPerSecond;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        if (!closed.ok()) {
            ++writeErrors_;
            broken_ = true;
        }
        statsTotal_.files += 1;
        statsTotal_.items += itemCount_;
        statsTotal_.itemBytes += itemBytes_;
        statsTotal_.fileBytes += fileBytes_;
        if (broken_ && itemCount_ != 0) {
            statsTotal_.discardedBundles += 1;
            statsTotal_.discardedItems += itemCount_;
        }
        if (nowSeconds - lastStatsSeconds_ >= kStatsLineSeconds) {
            lastStatsSeconds_ = nowSeconds;
            // Files, items, item bytes and file bytes since the last such line.
            OMBREL_LOG('D', kLog, "{:02d} {:x}:216 {},{},{},{}",
                       statsTotal_.files - statsSnapshot_.files,
                       statsTotal_.items - statsSnapshot_.items,
                       statsTotal_.itemBytes - statsSnapshot_.itemBytes,
                       statsTotal_.fileBytes - statsSnapshot_.fileBytes);
            statsSnapshot_ = statsTotal_;
        }
    }
    if (!closed.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:282 io error {}", closed.message);
    }

    if (itemCount_ == 0 || broken_) {
        const Result removed = file_.remove();
        if (!removed.ok()) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:251 File error {}", removed.message);
        }
        if (itemCount_ != 0) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:256 discarded {} {}", file_.path(), itemCount_);
        }
        return;
    }

    std::string announced;
    const Result published = file_.publish(itemCount_, announced);
    if (!published.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:262 File error {}", published.message);
        announced = file_.path();
    }
    std::lock_guard<std::mutex> lock(listenerMutex_);
    if (listener_ != nullptr) {
        lastQueueLength_ = listener_->bundleReady(announced, itemCount_);
    }
}

void TelemetryBundlerImpl::writeUncompressed(const void* data, std::size_t length) {
    if (!file_.isOpen()) {
        return;
    }
    const Result written = file_.append(data, length);
    if (!written.ok()) {
        countIoError(written.message);
        broken_ = true;
        return;
    }
    fileBytes_ += length;
}

void TelemetryBundlerImpl::onCompressedData(const char* data, std::size_t length) {
    writeUncompressed(data, length);
}

void TelemetryBundlerImpl::discardItems(uint64_t count) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    statsTotal_.discardedItems += count;
}

int64_t TelemetryBundlerImpl::nowNs() const { return clock_.coarseRealtimeNs(); }
