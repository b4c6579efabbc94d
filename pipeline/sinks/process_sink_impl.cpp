#include "pipeline/sinks/process_sink_impl.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/exec/program_lookup.h"
#include "core/logging/log.h"
#include "core/text/credential_text.h"
#include "pipeline/hashing/executable_proof.h"
#include "pipeline/hashing/hash_cache.h"
#include "pipeline/tagging/event_tagger.h"
#include "pipeline/telemetry_bundler.h"
#include "records/process_event_data.h"
#include "records/technique_tag.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::Process, 0x1169e};

constexpr std::chrono::milliseconds kIdleWait{250};
// How often records waiting only for the capture to confirm them are looked at again.
constexpr std::chrono::milliseconds kConfirmLookEvery{5};
using Agent::kNsPerMs;
// Records carry entropy as the negative sum of p * log2(p): minus the bits per byte. Below this
// sum an executable has more than 7.6 bits per byte, as packed or encrypted code has.
constexpr double kPackedNegativeEntropySum = -7.6;
constexpr TechniqueTag kSoftwarePacking = makeTechniqueTag(1027, 2);  // T1027.002

// Whether the process of `check` has run its file without a break since the check was made; false
// when there was no such process.
bool runsThroughout(const RunningCheck& check) {
    return check.needed && HashCache::stillRuns(check);
}

}  // namespace

ProcessSink& ProcessSink::instance() {
    // The services are made before the sink, so they outlive it.
    static ProcessSinkImpl sink(TelemetryBundler::instance(), EventTagger::instance(),
                                HashCache::instance(), ExecHistoryRelay::instance(),
                                Agent::Clock::system());
    return sink;
}

ProcessSinkImpl::ProcessSinkImpl(TelemetrySink& downstream, EventTagger& tagger, HashCache& hashes,
                                 ExecHistory& history, const Agent::Clock& clock, Settings settings)
    : downstream_(downstream),
      tagger_(tagger),
      hashes_(hashes),
      history_(history),
      clock_(clock),
      settings_(settings),
      digests_(hashes, FileHashType::SHA256, settings.maxQueuedDigests,
               [this](DigestWorker::Done&& done) { onDigestDone(std::move(done)); }),
      largeDigests_(hashes, FileHashType::SHA256, settings.maxQueuedDigests,
                    [this](DigestWorker::Done&& done) { onDigestDone(std::move(done)); }),
      worker_(SinkQueueWorker::WakeOn::EveryPush, [this] { return stopFlag().get(); }) {}

ProcessSinkImpl::~ProcessSinkImpl() {
    // A destructor has no caller to tell; a module thread that outlives the wait is logged there.
    (void)stop();
    worker_.stop();
    stopDigests();
}

bool ProcessSinkImpl::init() {
    return digests_.start() && largeDigests_.start() && worker_.start([this] { run(); });
}

bool ProcessSinkImpl::shutdown() {
    worker_.stop();
    stopDigests();
    return true;
}

void ProcessSinkImpl::stopDigests() {
    // Both give up at once; then both are joined.
    digests_.abandon();
    largeDigests_.abandon();
    digests_.stop();
    largeDigests_.stop();
}

void ProcessSinkImpl::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    if (!record || record->asProcessEvent() == nullptr) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:32 ");  // a record this sink does not take
        return;
    }
    worker_.push(std::move(record));
}

ProcessSinkStatistics ProcessSinkImpl::getStatistics() const {
    ProcessSinkStatistics statistics;
    statistics.posted = posted_;
    statistics.digestsLate = digestsLate_;
    statistics.digestsSkipped = digestsSkipped_;
    statistics.digestsAbandoned = digestsAbandoned_;
    return statistics;
}

void ProcessSinkImpl::run() {
    SinkQueueWorker::Records batch;
    for (;;) {
        const SinkQueueWorker::Next next = worker_.takeAvailable(nextWait(), batch);
        if (next == SinkQueueWorker::Next::Stopped) {
            break;
        }
        if (!batch.empty()) {
            acceptGroup(batch);
        }
        batch.clear();
        takeDigests();
        releaseOverdue(clock_.monotonicNs());
        finishHandedOn(false);
    }
    finishAtStop();
    OMBREL_LOG('D', kLog, "{:02d} {:x}:127 ");  // the worker ends
}

void ProcessSinkImpl::acceptGroup(SinkQueueWorker::Records& batch) {
    links_.clear(history_.now());
    // The mount table's change notice is asked once for the group rather than for each record;
    // where the table changed while the group was judged, no record of it keeps a digest.
    ExecutableProof::MountTable& mounts = ExecutableProof::MountTable::agent();
    const std::size_t handedBefore = handedOn_.size();
    const std::size_t waitingBefore = waiting_.size();
    mounts.beginGroup();
    for (auto record = batch.begin(); record != batch.end(); ++record) {
        if (stopFlag().get()) {
            // A stop asked for while a storm's batch is judged: the rest go on as those still
            // queued do, within the stop's grace.
            leftAtStop_.splice(leftAtStop_.end(), batch, record, batch.end());
            break;
        }
        accept(std::move(*record), true);
    }
    if (mounts.endGroup()) {
        return;
    }
    for (auto handed = handedOn_.begin() + static_cast<std::ptrdiff_t>(handedBefore);
         handed != handedOn_.end(); ++handed) {
        abschema::ProcessEventData& event = *handed->record->asProcessEvent();
        event.target.exeSha256.clear();
        event.entropy = 0.0;
    }
    auto waiting = waiting_.end();
    for (std::size_t added = waiting_.size() - waitingBefore; added > 0; --added) {
        --waiting;
        waiting->record->asProcessEvent()->target.exeSha256.clear();
        waiting->record->asProcessEvent()->entropy = 0.0;
        waiting->noDigest = true;
    }
}

std::chrono::milliseconds ProcessSinkImpl::nextWait() const {
    if (!handedOn_.empty()) {
        // Records wait for the capture, which is looked at again at the next turn: in a storm
        // the next records come sooner, and once it is over a few looks confirm the last ones.
        // Every wake-up costs as much as a record, so they are not made more often.
        return kConfirmLookEvery;
    }
    if (waiting_.empty()) {
        return kIdleWait;
    }
    const int64_t remainingMs = (waiting_.front().deadlineNs - clock_.monotonicNs()) / kNsPerMs;
    return std::chrono::milliseconds(std::clamp<int64_t>(remainingMs, 1, kIdleWait.count()));
}

void ProcessSinkImpl::accept(Record record, bool mayWait) {
    abschema::ProcessEventData& event = *record->asProcessEvent();
    if (event.target.exePath.empty()) {
        handOn(std::move(record), {});
        return;
    }
    const ExecutedFile executed{
        event.target.pid,           event.target.exeInode,   event.target.exePath,
        event.target.exeChangeTime, event.eventTime,         event.target.exeDevice,
        event.target.exeView,       event.target.uid == 0,   event.target.createTime,
        event.target.exeSubvolume,  event.target.exeMountId, event.target.exeGeneration};
    HashCacheKey key;
    struct stat status {};
    ExecutedFileToHash toHash;
    LinkCheck link;
    std::string digest;
    double entropy = 0.0;
    ExecutableProof::FilesBelow below;
    const HashCache::Found found =
        hashes_.findExecuted(executed, FileHashType::SHA256, digest, entropy, key, status, toHash,
                             link, &links_, &below);
    if (found == HashCache::Found::NotHashable) {
        handOn(std::move(record), {});
        return;
    }
    if (found == HashCache::Found::Digest) {
        event.target.exeSha256 = std::move(digest);
        event.entropy = entropy;
    }
    const bool changedWellBefore =
        ExecutableProof::changedWellBefore(status.st_ctim, event.eventTime);
    if (waitingByFile_.count(key) != 0) {
        // Behind earlier records of the same executable, which wait for its digest.
        waitForDigest(std::move(record), key, status, toHash.whileRunning, toHash.reader, link,
                      changedWellBefore, std::move(below));
        return;
    }
    if (found == HashCache::Found::Digest) {
        handOn(std::move(record), link);
        return;
    }
    if (!mayWait) {
        ++digestsAbandoned_;
        handOn(std::move(record), {});
        return;
    }
    const RunningCheck whileRunning = toHash.whileRunning;
    const RunningCheck reader = toHash.reader;
    DigestWorker& digests = toHash.size >= settings_.largeFileBytes ? largeDigests_ : digests_;
    if (!digests.request(std::move(toHash))) {
        ++digestsSkipped_;
        OMBREL_LOG('D', kLog, "{:02d} {:x}:141 no digest queued {}",
                   Agent::escapeForLog(event.target.exePath));
        handOn(std::move(record), {});
        return;
    }
    waitForDigest(std::move(record), key, status, whileRunning, reader, link, changedWellBefore,
                  std::move(below));
}

void ProcessSinkImpl::waitForDigest(Record record, const HashCacheKey& key,
                                    const struct stat& status, const RunningCheck& whileRunning,
                                    const RunningCheck& runs, const LinkCheck& link,
                                    bool changedWellBefore, ExecutableProof::FilesBelow below) {
    const int64_t deadline = clock_.monotonicNs() + settings_.digestWait.count() * kNsPerMs;
    const abschema::ProcessEventData& event = *record->asProcessEvent();
    const int64_t pid = event.target.pid;
    const uint64_t execTime = event.eventTime;
    waiting_.push_back(Waiting{std::move(record), key, status, whileRunning, runs, link, deadline,
                               pid, execTime, changedWellBefore, false, std::move(below)});
    waitingByFile_[key].push_back(std::prev(waiting_.end()));
}

void ProcessSinkImpl::onDigestDone(DigestWorker::Done&& done) {
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_.push_back(std::move(done));
    }
    doneAdded_.notify_all();
    worker_.wake();
}

void ProcessSinkImpl::takeDigests() {
    std::vector<DigestWorker::Done> finished;
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        finished.swap(done_);
    }
    for (DigestWorker::Done& done : finished) {
        const auto waiters = waitingByFile_.find(done.key);
        if (waiters == waitingByFile_.end()) {
            continue;  // every record of it went on without it
        }
        ExecutableProof::Read read;
        read.status.st_dev = static_cast<dev_t>(done.entry.device);
        read.status.st_ino = static_cast<ino_t>(done.entry.inode);
        read.status.st_size = static_cast<off_t>(done.entry.size);
        read.status.st_ctim = {done.entry.changeTime, done.entry.changeTimeNsec};
        read.status.st_mtim = {done.entry.modifyTime, done.entry.modifyTimeNsec};
        read.storable = !done.entry.statusMovedDuringRead;
        read.settled = !done.entry.changedWhileHashed;
        read.readerRuns = done.ok && runsThroughout(done.reader);
        read.readerPid = done.reader.pid;
        read.readerSince = done.reader.since;
        read.below = done.entry.below;
        for (const WaitingList::iterator& waiting : waiters->second) {
            abschema::ProcessEventData& event = *waiting->record->asProcessEvent();
            ExecutableProof::Execution execution;
            execution.pid = waiting->pid;
            execution.execTime = waiting->execTime;
            execution.status = waiting->status;
            execution.changedWellBefore = waiting->changedWellBefore;
            execution.below = waiting->below;
            execution.runs =
                runsThroughout(waiting->runs) ||
                (waiting->whileRunning.needed && runsThroughout(waiting->whileRunning));
            ExecutableProof::HistoryCheck confirm;
            ExecutableProof::HistoryCheck confirmReader;
            LinkCheck link = waiting->link;
            LinkCheck reader;
            if (done.ok && event.target.exeSha256.empty() && !waiting->noDigest &&
                HashCache::stillRuns(waiting->whileRunning) &&
                ExecutableProof::digestStands(read, execution, confirm, confirmReader)) {
                event.target.exeSha256 = done.entry.hexDigest;
                event.entropy = done.entry.entropy;
                if (!link.needed && confirm.needed) {
                    link = {true, confirm.pid, confirm.since};
                }
                if (confirmReader.needed) {
                    reader = {true, confirmReader.pid, confirmReader.since};
                }
            }
            handOn(std::move(waiting->record), link, reader);
            waiting_.erase(waiting);
        }
        waitingByFile_.erase(waiters);
    }
}

void ProcessSinkImpl::releaseOverdue(int64_t nowNs) {
    while (!waiting_.empty() && waiting_.front().deadlineNs <= nowNs) {
        Waiting& waiting = waiting_.front();
        // The oldest record overall is also the oldest of its executable.
        const auto waiters = waitingByFile_.find(waiting.key);
        waiters->second.pop_front();
        if (waiters->second.empty()) {
            waitingByFile_.erase(waiters);
            // Nobody waits for its digest any more: it is given up, even in progress. Either
            // worker may have it.
            digests_.forget(waiting.key);
            largeDigests_.forget(waiting.key);
        }
        abschema::ProcessEventData& event = *waiting.record->asProcessEvent();
        if (event.target.exeSha256.empty()) {
            ++digestsLate_;
            OMBREL_LOG('D', kLog, "{:02d} {:x}:182 sent without digest {}",
                       Agent::escapeForLog(event.target.exePath));
        }
        handOn(std::move(waiting.record), waiting.link);
        waiting_.pop_front();
    }
}

void ProcessSinkImpl::finishAtStop() {
    // What is still queued is looked up now, and digests it needs may still be made, within the
    // grace: a storm can leave thousands queued, each looked up through /proc and the mount
    // table, and the stop must end within its bound. Those left when it ends go on without one.
    const int64_t graceEnd = clock_.monotonicNs() + settings_.stopGrace.count() * kNsPerMs;
    const auto acceptWithinGrace = [&](Record record, bool mayWait) {
        if (clock_.monotonicNs() < graceEnd) {
            accept(std::move(record), mayWait);
            return;
        }
        if (!record->asProcessEvent()->target.exePath.empty()) {
            ++digestsAbandoned_;
        }
        handOn(std::move(record), {});
    };
    links_.clear(history_.now());
    leftAtStop_.splice(leftAtStop_.end(), worker_.takeAll());
    for (Record& record : leftAtStop_) {
        acceptWithinGrace(std::move(record), true);
    }
    leftAtStop_.clear();
    takeDigests();
    while (!waiting_.empty()) {
        const int64_t remainingMs = (graceEnd - clock_.monotonicNs()) / kNsPerMs;
        if (remainingMs <= 0) {
            break;
        }
        std::unique_lock<std::mutex> lock(doneMutex_);
        doneAdded_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(remainingMs, 50)),
                            [this] { return !done_.empty(); });
        lock.unlock();
        takeDigests();
    }
    stopDigests();
    takeDigests();
    for (Waiting& waiting : waiting_) {
        if (waiting.record->asProcessEvent()->target.exeSha256.empty()) {
            ++digestsAbandoned_;
        }
        handOn(std::move(waiting.record), waiting.link);
    }
    waiting_.clear();
    waitingByFile_.clear();
    // Records posted while the stop was under way.
    links_.clear(history_.now());
    for (Record& record : worker_.takeAll()) {
        acceptWithinGrace(std::move(record), false);
    }
    finishHandedOn(true);
    const ProcessSinkStatistics statistics = getStatistics();
    if (statistics.digestsLate + statistics.digestsSkipped + statistics.digestsAbandoned != 0) {
        // Records handed on without digest: late, not queued, abandoned at the stop.
        OMBREL_LOG('I', kLog, "{:02d} {:x}:215 {} {} {}", statistics.digestsLate,
                   statistics.digestsSkipped, statistics.digestsAbandoned);
    }
}

void ProcessSinkImpl::handOn(Record record, const LinkCheck& link, const LinkCheck& reader) {
    const int64_t deadline = clock_.monotonicNs() + settings_.digestWait.count() * kNsPerMs;
    // Its read has ended: what the processes executed up to now decides.
    const uint64_t readEnd = link.needed || reader.needed ? history_.now() : 0;
    handedOn_.push_back(HandedOn{std::move(record), link, reader, deadline, readEnd});
}

void ProcessSinkImpl::finishHandedOn(bool atStop) {
    // While running, the worker only looks: it comes back within a few milliseconds while records
    // wait (see nextWait), and in a storm sooner, with the next records. Waiting here would have
    // the event loop wake the worker once more for every turn, a cost paid per execution.
    const auto waitEnd = std::chrono::steady_clock::now() +
                         (atStop ? settings_.execHistoryWait : std::chrono::milliseconds::zero());
    while (!handedOn_.empty()) {
        HandedOn& handed = handedOn_.front();
        abschema::ProcessEventData& event = *handed.record->asProcessEvent();
        if ((handed.link.needed || handed.reader.needed) && !event.target.exeSha256.empty()) {
            const auto wait = std::max(std::chrono::steady_clock::duration::zero(),
                                       waitEnd - std::chrono::steady_clock::now());
            const bool read = history_.waitForRead(
                handed.readEnd, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            if (!read && !atStop && clock_.monotonicNs() < handed.deadlineNs) {
                return;  // asked again at the worker's next turn
            }
            // What a process executed after the read had ended does not change what was read.
            if (!read ||
                (handed.link.needed &&
                 history_.executedSince(handed.link.pid, handed.link.execTime, handed.readEnd)) ||
                (handed.reader.needed &&
                 history_.executedSince(handed.reader.pid, handed.reader.execTime,
                                        handed.readEnd))) {
                event.target.exeSha256.clear();
                event.entropy = 0.0;
            }
            if (!read) {
                ++(atStop ? digestsAbandoned_ : digestsLate_);
                OMBREL_LOG('D', kLog, "{:02d} {:x}:251 unconfirmed {}",
                           Agent::escapeForLog(event.target.exePath));
            }
        }
        finish(std::move(handed.record));
        handedOn_.pop_front();
    }
}

void ProcessSinkImpl::finish(Record record) {
    abschema::ProcessEventData& event = *record->asProcessEvent();
    maskProxyCredentials(event.env);
    // The registration key given on a command line is a secret like a proxy password; the
    // executable tells the agent's program run under another name, and the file a wrapper's
    // argument leads to (a relative path from the folder the process ran in) tells the agent
    // started by a wrapper through a link of another name. Those files are looked up with a
    // deadline off this thread: a path can lead into a file system that never answers.
    (void)Agent::maskSecretArguments(event.args, event.target.exePath,
                                     Agent::ProgramLookup::instance().resolverFor(event.cwd));
    tagHighEntropy(event);
    tagger_.tag(record);
    ++posted_;
    downstream_.postTelemetry(std::move(record));
}

void ProcessSinkImpl::maskProxyCredentials(std::vector<std::string>& environment) {
    for (std::string& entry : environment) {
        if (entry.compare(0, 4, "http") != 0) {
            continue;
        }
        const auto [name, value] = Agent::splitPair(entry, "=");
        std::string masked = Agent::maskUrlCredentials(value);
        if (masked != value) {
            entry = std::string(name) + "=" + masked;
        }
    }
}

void ProcessSinkImpl::tagHighEntropy(abschema::ProcessEventData& record) {
    if (record.entropy == 0.0 || record.isExit()) {
        return;
    }
    if (record.entropy < kPackedNegativeEntropySum) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:170 {} {}", record.entropy,
                   Agent::escapeForLog(record.target.exePath));
        record.techniques.push_back(kSoftwarePacking);
    }
}
