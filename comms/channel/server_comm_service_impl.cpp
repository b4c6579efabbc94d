/*
 * Runs the agent's channel to the service on three threads plus an order worker. The send thread
 * takes bundles from sendQueue_, which is guarded together with tracked_ by queueMutex_, frames
 * each one with its header and writes it. unacked_ holds every written bundle by sequence number
 * until handleAck retires it, or the resend thread sends it again or gives it up. The receive
 * thread registers, connects under connectionMutex_ and reads frames. It answers acknowledgements
 * itself and posts isolation, reconnect and fetch orders to orders_, where they run one after
 * another. stop joins the receive, send and resend threads in turn, then the order worker.
 */
#include "comms/channel/server_comm_service_impl.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "comms/channel/frame_codec.h"
#include "comms/enrolment_credentials.h"
#include "comms/websocket_client.h"
#include "core/config/config_props.h"
#include "core/diagnostics/diagnostics_module.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "records/wire_kinds.h"
#include "shared/clock.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

namespace fs = std::filesystem;

constexpr LogSite kLog{LogComponent::ServerComm, 0x159a9};
// Room reserved in front of the file bytes for the bundle header frame; sendBundle fails with
// kFramingError if a header is ever larger.
constexpr size_t kFrameReserve = 48;
// Limit on queued bundles; bundleReady drops the oldest one when the queue holds more.
constexpr size_t kMaxQueued = 500;
// Connect tries per connect step before it reports failure.
constexpr int kConnectAttempts = 3;
// The code of a fetch order that finds no upload service wired.
constexpr int kNoUploadService = -1;

// Removes a bundle's file: the system's error when it could not.
std::error_code removeBundleFile(const std::string& path) {
    // This is the non-throwing overload. A file that is already missing gives no error, so callers
    // count it as deleted.
    std::error_code error;
    fs::remove(path, error);
    return error;
}

int64_t toNs(std::chrono::milliseconds period) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
}

// Hands the isolation state of a registration answer to the channel, which applies it after the
// connect step that ran the registration.
class IsolationStateHandlerImpl final : public RegistrationService::IsolationStateHandler {
public:
    explicit IsolationStateHandlerImpl(ServerCommServiceImpl& channel) : channel_(channel) {}

    // Only records the state; connectStep posts the isolation order once registration has
    // returned.
    void setIsolationState(bool isolate, std::string_view requestId) override {
        channel_.setPendingIsolation(isolate, requestId);
    }
    // Posted as an order, so the stored exclusions change in turn with orders already queued,
    // ahead of the isolation that connectStep posts afterwards.
    void setExclusions(const std::vector<std::string>& values) override {
        channel_.orderExclusions(values);
    }

private:
    ServerCommServiceImpl& channel_;
};

}  // namespace

ChannelTimings ChannelTimings::scaled(double factor) {
    // Each period is multiplied and truncated, with 1 ms as the floor. A factor of 0.5 turns 3 ms
    // into 1 ms (1.5 truncated) and keeps 1 ms at 1 ms instead of 0, so no period becomes zero.
    const auto scale = [factor](std::chrono::milliseconds period) {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::milliseconds(
                            static_cast<int64_t>(static_cast<double>(period.count()) * factor)));
    };
    // Starts from the default timings. readTimeout, connectTimeout and pacingSteps are not scaled
    // and keep their defaults.
    ChannelTimings timings;
    timings.reconnectPause = scale(timings.reconnectPause);
    timings.sendPoll = scale(timings.sendPoll);
    timings.pacingStep = scale(timings.pacingStep);
    timings.resendFirstWait = scale(timings.resendFirstWait);
    timings.resendCycle = scale(timings.resendCycle);
    timings.resendEntryPause = scale(timings.resendEntryPause);
    timings.resendAge = scale(timings.resendAge);
    timings.renewAge = scale(timings.renewAge);
    return timings;
}

std::chrono::milliseconds ChannelTimings::pauseBeforeConnect(
    bool lostWhileRegistered, std::chrono::milliseconds connectionAge) const {
    // With a reconnectPause of 5000 ms, a lost connection that stood 2000 ms waits 3000 ms, and
    // one that stood 9000 ms gets a negative difference clamped to 0.
    if (!lostWhileRegistered) {
        return reconnectPause;
    }
    // A connection known dead is replaced at once when it stood longer than the pause; the pause
    // only keeps a service that drops every connection at once from being dialled without rest.
    return std::max(std::chrono::milliseconds(0), reconnectPause - connectionAge);
}

ServerCommServiceImpl::ServerCommServiceImpl(WebSocketClient& webSocket,
                                             RegistrationService& registration,
                                             DiagnosticsModule& diagnostics,
                                             const AgentPaths& paths, const Clock& clock,
                                             ChannelTimings timings)
    : webSocket_(webSocket),
      registration_(registration),
      diagnostics_(diagnostics),
      paths_(paths),
      clock_(clock),
      timings_(timings),
      statusFiles_(paths, clock),
      store_(BundleStore::Places{paths.telemetryCacheDir(), paths.auditSentDir(),
                                        paths.installRoot()},
             [] { return getConfigBool("comms.debug_audit_sent", false); }),
      connectionStartNs_(clock.monotonicNs()) {}

ServerCommServiceImpl::~ServerCommServiceImpl() { (void)stop(); }

bool ServerCommServiceImpl::start() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:191 Starting service");
    // Forced, so the status file is written at start even when it matches the last recorded state.
    writeStatus(false, "", true);
    store_.restrictAuditDir();
    // Set before the receive thread starts, so the first registration already reports isolation
    // state to this channel.
    registration_.setIsolationStateHandler(std::make_shared<IsolationStateHandlerImpl>(*this));
    receiveRunning_.set(true);
    sendRunning_.set(true);
    resendRunning_.set(true);
    // Started before the receive thread, which posts orders from its first connect step onward.
    orders_.start();
    receiveThread_ = std::thread([this] { receiveLoop(); });
    sendThread_ = std::thread([this] { sendLoop(); });
    resendThread_ = std::thread([this] { resendLoop(); });
    return true;
}

bool ServerCommServiceImpl::stop() {
    // The destructor calls stop too; once the threads are joined, none is joinable and a second
    // call returns here.
    if (!receiveThread_.joinable() && !sendThread_.joinable() && !resendThread_.joinable()) {
        return true;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:216 Stopping service");
    receiveRunning_.set(false);
    sendRunning_.set(false);
    resendRunning_.set(false);
    // The receive thread is joined first, so no further frame posts orders or retires bundles
    // while the rest shuts down.
    if (receiveThread_.joinable()) {
        receiveThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:230 Stopped Receiving Thread");
    // Wakes the send thread out of its wait on sendSignal_, so it sees sendRunning_ cleared
    // without waiting out sendPoll.
    sendSignal_.set(true);
    if (sendThread_.joinable()) {
        sendThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:239 Stopped Sending Thread");
    if (resendThread_.joinable()) {
        resendThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:246 Stopped cleanup Thread");
    // The order running now is finished; the ones behind it are not begun at shutdown.
    const size_t dropped = orders_.stop();
    if (dropped != 0) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:248 orders not carried out: {}", dropped);
    }
    // Last, once no channel thread reads or writes the client any more.
    webSocket_.shutdown();
    return true;
}

void ServerCommServiceImpl::setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) {
    hostIsolationHandler_ = std::move(handler);
}

void ServerCommServiceImpl::setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) {
    fetchRequestHandler_ = std::move(handler);
}

void ServerCommServiceImpl::wakeSender() { sendSignal_.set(true); }

// An interruptible sleep: waits up to period for running to turn false. It returns true when the
// time ran out with running still set, and false when stop cleared it.
bool ServerCommServiceImpl::keepRunning(WaitableFlag& running, std::chrono::milliseconds period) {
    return !running.waitFor(false, static_cast<int>(period.count()));
}

size_t ServerCommServiceImpl::queuedCount() {
    MutexLock lock(queueMutex_);
    return sendQueue_.size();
}

size_t ServerCommServiceImpl::unackedCount() const { return unacked_.size(); }

size_t ServerCommServiceImpl::trackedCount() {
    MutexLock lock(queueMutex_);
    return tracked_.size();
}

// ---- Queue ----

bool ServerCommServiceImpl::queueBundle(PendingBundle bundle) {
    // An unregistered device queues nothing; bundleReady then deletes the file.
    if (!isDeviceRegistered(paths_)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:410 ");
        return false;
    }
    {
        MutexLock lock(queueMutex_);
        OMBREL_LOG('D', kLog, "{:02d} {:x}:419 + {} {}", bundle.path, bundle.itemCount);
        try {
            // A path that is already tracked is queued again anyway. inserted is then false, and
            // the rollback below leaves the existing mark in place.
            const auto [at, inserted] = tracked_.insert(bundle.path);
            try {
                sendQueue_.push_back(std::move(bundle));
            } catch (...) {
                // Neither half stays: a path marked as tracked but never queued would be skipped
                // by the re-queue of stored bundles for the rest of the run.
                if (inserted) {
                    tracked_.erase(at);
                }
                throw;
            }
        } catch (const std::exception& error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:423 Failed to Q bundle: {}", error.what());
            return false;
        }
    }
    // Outside the lock, after the bundle is visible in the queue.
    wakeSender();
    return true;
}

void ServerCommServiceImpl::untrack(const std::string& path) {
    MutexLock lock(queueMutex_);
    tracked_.erase(path);
}

uint64_t ServerCommServiceImpl::bundleReady(const std::string& path, uint64_t itemCount) {
    // itemCount is narrowed to 32 bits for the header. A bundle that cannot be queued is deleted
    // at once instead of staying on disk unsent.
    if (!queueBundle(PendingBundle{path, static_cast<uint32_t>(itemCount), std::nullopt})) {
        const std::error_code error = removeBundleFile(path);
        if (!error) {
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND);
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:358 {} {} {}", error.value(), error.message(),
                       path);
        }
    }
    std::string purged;
    size_t length = 0;
    {
        MutexLock lock(queueMutex_);
        // Runs even when this bundle was not queued. At most one bundle leaves per call: with 501
        // queued, the oldest goes and 500 remain.
        if (sendQueue_.size() > kMaxQueued) {
            purged = sendQueue_.front().path;
            sendQueue_.pop_front();
            tracked_.erase(purged);
        }
        length = sendQueue_.size();
    }
    // The file is removed outside the lock, so disk work does not hold queueMutex_.
    if (!purged.empty()) {
        const std::error_code error = removeBundleFile(purged);
        if (!error) {
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND);
            OMBREL_LOG('I', kLog, "{:02d} {:x}:391 purged {}", purged);
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:380 {} {} {}", error.value(), error.message(),
                       purged);
        }
    }
    return length;
}

void ServerCommServiceImpl::requeueStoredBundles() {
    // Every bundle file in the cache directory is offered. If the device is not registered,
    // queueBundle refuses each one and the files stay for a later run.
    for (PendingBundle& bundle : BundleStore::scanBundleDir(store_.cacheDir())) {
        {
            // A bundle of this run is already on its way; queuing its file again would send it
            // twice.
            MutexLock lock(queueMutex_);
            if (tracked_.count(bundle.path) != 0) {
                continue;
            }
        }
        const std::string path = bundle.path;
        if (!queueBundle(std::move(bundle))) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:76 - {}", path);
        }
    }
}

// ---- Send ----

void ServerCommServiceImpl::sendLoop() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:641 ");
    // Each pass waits on sendSignal_ for up to sendPoll, so a queue left waiting for a connection
    // is looked at again without a new signal.
    while (sendRunning_.get()) {
        (void)sendSignal_.waitFor(true, static_cast<int>(timings_.sendPoll.count()));
        if (!sendRunning_.get()) {
            break;
        }
        // Cleared before the queue is looked at, so a bundle queued from now on sets it again.
        sendSignal_.set(false);
        // While disconnected, bundles stay queued; connect wakes the sender once the channel is
        // back.
        if (queuedCount() == 0 || !webSocket_.isConnected()) {
            continue;
        }
        PendingBundle bundle;
        size_t remaining = 0;
        {
            MutexLock lock(queueMutex_);
            if (sendQueue_.empty()) {
                continue;
            }
            // Taken from the front: oldest first, and a bundle pushed back after a connection
            // failure goes first.
            bundle = std::move(sendQueue_.front());
            sendQueue_.pop_front();
            remaining = sendQueue_.size();
        }
        // sendNewBundle stores the seqnum in bundle, so a bundle pushed back below is retried
        // under the number it already had.
        const Result sent = sendNewBundle(bundle);
        if (!sent.ok()) {
            if (sent.code == kNotConnected) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:682 code: {}, msg: {}", sent.code, sent.message);
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:677 code: {}, msg: {}", sent.code, sent.message);
            }
            if (sent.code == kWriteFailed || sent.code == kNotConnected) {
                // The connection failed, not the bundle: it goes first once the channel is back.
                MutexLock lock(queueMutex_);
                sendQueue_.push_front(std::move(bundle));
                remaining = sendQueue_.size();
            } else {
                // The file is gone or unreadable; it is queued again by the next run if it is
                // still there.
                untrack(bundle.path);
            }
            // A failure waits one sendPoll before the next pass, so a dead connection is not
            // written to in a tight loop.
            if (!keepRunning(sendRunning_, timings_.sendPoll)) {
                break;
            }
        }
        // A backlog leaves at most one bundle per pacing period.
        for (int step = 0; step < timings_.pacingSteps && remaining > 1; ++step) {
            // Bundles waiting, milliseconds of pacing left.
            OMBREL_LOG('D', kLog, "{:02d} {:x}:696 {} {}", remaining,
                       (timings_.pacingSteps - step) * timings_.pacingStep.count());
            // While more than one bundle waits, the loop sleeps up to pacingSteps × pacingStep and
            // ends early once the queue drains to one or none. Example: 5 steps of 200 ms pace a
            // long backlog to one bundle per second.
            if (!keepRunning(sendRunning_, timings_.pacingStep)) {
                break;
            }
            remaining = queuedCount();
        }
        // Signals itself, so the next pass does not sit out sendPoll while bundles remain.
        if (queuedCount() != 0) {
            wakeSender();
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:707 ");
}

Result ServerCommServiceImpl::sendNewBundle(PendingBundle& bundle) {
    // A number is drawn only once per bundle; later attempts reuse it.
    if (!bundle.seqnum) {
        bundle.seqnum = nextSeqnum_++;
    }
    const uint64_t seqnum = *bundle.seqnum;
    // Recorded before the write, so that an acknowledgement that overtakes the bookkeeping still
    // finds its bundle. A number tracked already is never sent again under another bundle: its
    // acknowledgement would retire the wrong file.
    if (!unacked_.record(seqnum, bundle.path, bundle.itemCount, clock_.monotonicNs())) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:575 Seqnum: {}", seqnum);
        return Result(kNothingToSend, "");
    }
    Result sent = sendBundle(bundle.path, bundle.itemCount, seqnum);
    if (!sent.ok()) {
        // Dropped from unacked_ again, so the resend thread does not resend a write that failed.
        // The send loop decides whether the bundle is queued again.
        unacked_.forget(seqnum);
    }
    return sent;
}

Result ServerCommServiceImpl::sendBundle(const std::string& path, uint32_t itemCount,
                                         uint64_t seqnum) {
    // The first kFrameReserve bytes hold no file data. The header is later copied into their tail,
    // so prefix, header and file bytes are contiguous without moving the file.
    std::vector<char> buffer(kFrameReserve, '\0');
    try {
        std::error_code error;
        // Non-throwing overloads are used here. Anything still thrown while reading, such as a
        // failed allocation, is caught below as a read failure.
        const bool exists = fs::exists(path, error);
        if (error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:461 {}", error.message());
            return Result(kFileError, error.message());
        }
        if (!exists) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:455 Transfer error: {}", path);
            return Result(kFileMissing, path);
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:473 Read Failure: {}", path);
            return Result(kReadFailed, path);
        }
        buffer.insert(buffer.end(), std::istreambuf_iterator<char>(in),
                      std::istreambuf_iterator<char>());
        // Checks bad() rather than the stream's truth value, because reaching end of file is not
        // an error.
        if (in.bad()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:473 Read Failure: {}", path);
            return Result(kReadFailed, path);
        }
    } catch (const std::exception& error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:483 Read Failure: '{}' {}", error.what(), path);
        return Result(kReadFailed, path);
    }
    const auto* fileBytes = reinterpret_cast<const Bytef*>(buffer.data() + kFrameReserve);
    // CRC-32 of the file bytes only, not the header; it fills the header's next_frame_checksum. An
    // empty file gives the CRC of zero bytes.
    const uint32_t crc = static_cast<uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), fileBytes, static_cast<uInt>(buffer.size() - kFrameReserve)));
    const std::vector<uint8_t> header = buildBundleHeaderFrame(itemCount, seqnum, crc);
    if (header.size() > kFrameReserve) {
        return Result(kFramingError, "framing error");
    }
    // Example: a 20-byte header lands at offset 28, and the write covers those 20 bytes plus the
    // file.
    const size_t offset = kFrameReserve - header.size();
    std::memcpy(buffer.data() + offset, header.data(), header.size());
    Result written = writeFrame(buffer.data() + offset, buffer.size() - offset);
    if (!written.ok()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:540 Bundle Failure: {}", path);
        // A failed write on a connection that is still up keeps kWriteFailed. A dropped connection
        // is reported as kNotConnected and the status file is updated.
        if (!webSocket_.isConnected()) {
            writeStatus(false, "", false);
            return Result(kNotConnected, "not connected");
        }
    }
    return written;
}

Result ServerCommServiceImpl::writeFrame(const char* data, size_t length) {
    if (length == 0) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:585 Empty Buffer");
        return Result(kNothingToSend, "");
    }
    return webSocket_.write(data, length) == WebSocketClient::kOk ? Result()
                                                                  : Result(kWriteFailed, "");
}

// ---- Resend ----

void ServerCommServiceImpl::resendLoop() {
    // The first wait gives the channel time to connect and acks time to arrive before any bundle
    // is judged for resend.
    if (!keepRunning(resendRunning_, timings_.resendFirstWait)) {
        return;
    }
    while (keepRunning(resendRunning_, timings_.resendCycle)) {
        // One timestamp per pass, so every entry in the pass is judged against the same moment.
        const int64_t passNs = clock_.monotonicNs();
        for (const uint64_t seqnum : unacked_.sequenceNumbers()) {
            // The pause between entries spreads resends out and lets stop interrupt a long pass.
            if (!keepRunning(resendRunning_, timings_.resendEntryPause)) {
                return;
            }
            resendEntry(seqnum, passNs);
        }
    }
}

void ServerCommServiceImpl::resendEntry(uint64_t seqnum, int64_t passNs) {
    UnackedBundle bundle;
    // examine judges the entry's age against resendAge and fills bundle when it returns kGiveUp or
    // kResend.
    switch (unacked_.examine(seqnum, passNs, toNs(timings_.resendAge), bundle)) {
        case UnackedBundles::Due::kNothing: return;
        case UnackedBundles::Due::kGiveUp: {
            // A bundle that is given up is deleted and untracked, so it is neither resent nor
            // queued again this run.
            const std::string error = BundleStore::removeFile(bundle.path);
            if (!error.empty()) {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:874 {} {}", bundle.path,
                           error);  // given up, not removed: bundle, error
            }
            untrack(bundle.path);
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_FAILED_ACK);
            return;
        }
        case UnackedBundles::Due::kResend: break;
    }
    const Result sent = sendBundle(bundle.path, bundle.itemCount, seqnum);
    const UnackedBundles::Resent outcome = sent.ok() ? UnackedBundles::Resent::kSent
                                           : sent.code == kFileMissing
                                               ? UnackedBundles::Resent::kFileGone
                                               : UnackedBundles::Resent::kFailed;
    // When false, the entry has left unacked_ since examine. Its file is then not untracked or
    // counted as failed here.
    if (!unacked_.noteResend(seqnum, outcome, passNs)) {
        return;  // acknowledged meanwhile
    }
    switch (outcome) {
        case UnackedBundles::Resent::kSent:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:840 {}", bundle.path);  // sent again
            break;
        case UnackedBundles::Resent::kFileGone:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:848 {}", bundle.path);  // gone before resending
            untrack(bundle.path);
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_FAILED_ACK);
            break;
        // Other failures, connection loss included, leave the entry for a later pass.
        case UnackedBundles::Resent::kFailed:
            OMBREL_LOG('I', kLog, "{:02d} {:x}:861 {} {}", sent.code,
                       bundle.path);  // resend failed: code, bundle
            break;
    }
}

// ---- Service messages ----

void ServerCommServiceImpl::handleMessage(const std::vector<char>& message) {
    // Malformed frames were already logged by the decoder and are dropped here.
    std::optional<ServerCommand> command = parseServerFrame(message);
    if (command) {
        dispatch(std::move(*command));
    }
}

void ServerCommServiceImpl::dispatch(ServerCommand command) {
    using Kind = Wire::ServerMessageKind;
    switch (command.type) {
        // Acks are handled on the receive thread itself, not through orders_, so a slow isolation
        // does not hold back retiring bundles.
        case Kind::kBundleAck:
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:904 ACK [{:03}] {} {}", command.seqnum,
                               command.errcode, escapeForLog(command.msg));
            handleAck(command);
            // Every acknowledgement counts, also one for a number no longer tracked.
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_SENT);
            return;
        case Kind::kReconnect:
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:915 req_id: {}, reason: {}",
                               escapeForLog(command.requestId), escapeForLog(command.reason));
            if (!command.refusal.empty()) {
                // A reconnect has no status record to answer with: it is only not carried out.
                OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:917 reconnect refused: {}",
                                   escapeForLog(command.refusal));
                return;
            }
            // Posted behind earlier orders, so those finish before the connection is closed.
            orders_.post([this] { handleReconnect(); });
            return;
        case Kind::kIsolate:
            // The joined list is built only when debug logging for this component is on.
            if (shouldLog('D', static_cast<unsigned>(LogComponent::ServerComm))) {
                std::string values;
                for (const std::string& value : command.exclusionValues) {
                    values.append(value).append(",");
                }
                OMBREL_LOG_LIMITED('D', kLog,
                                   "{:02d} {:x}:927 req_id: {}, reason: {}, exclusions: {}",
                                   escapeForLog(command.requestId), escapeForLog(command.reason),
                                   escapeForLog(values));
            }
            if (!command.refusal.empty()) {
                // A refusal still goes through orders_, so its answer keeps its place behind
                // orders posted earlier.
                orders_.post([this, command = std::move(command)] {
                    refuseIsolation(true, command.requestId, command.refusal);
                });
                return;
            }
            orders_.post([this, command = std::move(command)] {
                // The exclusions are stored first in the same order, so applyIsolation reads
                // exactly the list this frame carried.
                storeExclusions(command.exclusionValues);
                applyIsolation(true, command.reason, command.requestId);
            });
            return;
        case Kind::kDeIsolate:
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:938 req_id: {}, reason: {}",
                               escapeForLog(command.requestId), escapeForLog(command.reason));
            if (!command.refusal.empty()) {
                orders_.post([this, command = std::move(command)] {
                    refuseIsolation(false, command.requestId, command.refusal);
                });
                return;
            }
            orders_.post([this, command = std::move(command)] {
                applyIsolation(false, command.reason, command.requestId);
            });
            return;
        // A fetch with a refusal is still posted; handleFetch passes the refusal on inside the
        // request.
        case Kind::kFetchRequest:
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:943 {} {} {}",
                               escapeForLog(command.requestId), escapeForLog(command.path),
                               escapeForLog(command.reason));
            orders_.post([this, command = std::move(command)] { handleFetch(command); });
            return;
        default: return;  // the decoder lets no other kind through
    }
}

void ServerCommServiceImpl::handleAck(const ServerCommand& command) {
    // Called for every acknowledgement, whether refused or not.
    store_.settleAuditSetting();
    if (command.errcode != Wire::BundleAckError::kNone) {
        // The service could not take the bundle: it stays for the resends, which are bounded. A
        // refusal may pass (a frame damaged on the way, a service busy for a moment), and a
        // bundle forgotten at the first one would lose its records for good; one the service
        // never takes is still removed after the last resend.
        const std::optional<std::string> path = unacked_.pathOf(command.seqnum);
        if (!path) {
            // The number is not tracked.
            OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:993 {}", command.seqnum);
            return;
        }
        OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:995 {} {} {}", command.seqnum, command.errcode,
                           *path);  // refused: number, error, bundle
        return;
    }
    // take removes the entry, so a duplicate ack for the same number finds nothing and only logs.
    const std::optional<UnackedBundle> bundle = unacked_.take(command.seqnum);
    if (!bundle) {
        OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:993 {}", command.seqnum);  // number not tracked
        return;
    }
    // Retired through the store, then untracked.
    store_.retire(bundle->path);
    untrack(bundle->path);
}

void ServerCommServiceImpl::handleFetch(const ServerCommand& command) {
    // The token and URL are read when the order runs, not when the frame arrived.
    FetchRequest request{
        registration_.getAccessToken(),    command.requestId, "file",         command.path,
        registration_.getFileRequestUrl(), command.reason,    command.refusal};
    // Without a handler, the order is logged with kNoUploadService and still counted.
    const Result queued = fetchRequestHandler_ ? fetchRequestHandler_->enqueue(request)
                                               : Result(kNoUploadService, "no upload service");
    if (!queued.ok()) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:957 {} {}", queued.code,
                           escapeForLog(queued.message));
    }
    // Counted whether or not enqueue succeeded.
    diagnostics_.increment(DiagnosticsCounter::FILE_UPLOAD_REQUESTS);
}

void ServerCommServiceImpl::handleReconnect() {
    // Cleared first, so that the receive thread, which sees the closed connection at once, knows
    // to register again and to take its full pause.
    registered_ = false;
    (void)disconnect();
}

void ServerCommServiceImpl::applyIsolation(bool isolate, std::string_view reason,
                                           std::string_view requestId) {
    // With no handler set, isolation orders and registration state are dropped without a log.
    if (!hostIsolationHandler_) {
        return;
    }
    if (!isolate) {
        hostIsolationHandler_->unisolate(reason, requestId);
        return;
    }
    std::vector<std::string> exclusions;
    {
        MutexLock lock(exclusionsMutex_);
        // Copied under the lock and passed on after releasing it, so the handler call never holds
        // exclusionsMutex_.
        exclusions = exclusions_;
    }
    hostIsolationHandler_->isolate(reason, requestId, exclusions);
}

void ServerCommServiceImpl::refuseIsolation(bool isolate, std::string_view requestId,
                                            std::string_view why) {
    OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:556 {} refused: {}",
                       isolate ? "isolation" : "de-isolation", escapeForLog(why));
    if (hostIsolationHandler_) {
        hostIsolationHandler_->refuse(isolate, requestId, why);
    }
}

void ServerCommServiceImpl::storeExclusions(const std::vector<std::string>& values) {
    MutexLock lock(exclusionsMutex_);
    exclusions_ = values;
}

void ServerCommServiceImpl::orderExclusions(const std::vector<std::string>& values) {
    orders_.post([this, values] { storeExclusions(values); });
}

void ServerCommServiceImpl::setPendingIsolation(bool isolate, std::string_view requestId) {
    // The plain fields are written before the atomic flag is stored; connectStep reads them only
    // after exchange has taken the flag.
    pendingIsolate_ = isolate;
    pendingRequestId_ = std::string(requestId);
    pendingIsolation_.store(true);
}

// ---- Connection ----

void ServerCommServiceImpl::receiveLoop() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:723 ");
    while (receiveRunning_.get()) {
        bool connected = false;
        {
            MutexLock lock(connectionMutex_);
            // connectStep runs under connectionMutex_, so a reconnect order's disconnect cannot
            // interleave with connecting.
            connected = connectStep();
        }
        bool lost = false;
        while (connected && receiveRunning_.get()) {
            // Checked between reads, so renewal starts at most one readTimeout after renewAge is
            // reached.
            if (isConnectionExpired()) {
                // A renewal is a connect step too: a reconnect order's disconnect waits for it
                // rather than closing the connection it is making.
                MutexLock lock(connectionMutex_);
                (void)connectStep();
                OMBREL_LOG('I', kLog, "{:02d} {:x}:781 ");
            }
            std::vector<char> message;
            // A timeout on a live connection just loops, so expiry and receiveRunning_ are checked
            // at least once every readTimeout.
            const int read = webSocket_.read(timings_.readTimeout, message);
            if (read == WebSocketClient::kOk) {
                handleMessage(message);
            } else if (read != WebSocketClient::kTimeout || !webSocket_.isConnected()) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:801 Need to reconnect");
                // Messages the client already holds are handled before the loop reconnects.
                drainReceived();
                lost = true;
                break;
            }
        }
        if (!receiveRunning_.get()) {
            break;
        }
        // A reconnect order clears registered_, so it waits the whole pause out.
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(clock_.monotonicNs() - connectionStartNs_));
        // Only a connection that was lost while registered_ stays set gets its pause shortened by
        // its age. A failed connect step, or a reconnect order, waits the whole reconnectPause.
        if (!keepRunning(receiveRunning_, timings_.pauseBeforeConnect(lost && registered_, age))) {
            break;
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:805 ");
}

void ServerCommServiceImpl::drainReceived() {
    std::vector<char> message;
    // Zero timeout: the loop ends as soon as no message is ready.
    while (webSocket_.read(std::chrono::milliseconds(0), message) == WebSocketClient::kOk) {
        handleMessage(message);
        message.clear();
    }
}

bool ServerCommServiceImpl::connectStep() {
    bool result = false;
    // When registration fails, connecting is skipped and false is returned; registered_ stays
    // false, so the next step registers again.
    if (ensureRegistered()) {
        result = connect();
        if (result) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:617 WS Connected");
        } else {
            // Makes the next connect step run registration again before connecting.
            registered_ = false;
            OMBREL_LOG('E', kLog, "{:02d} {:x}:613 Unable to connect");
        }
    }
    // Set on every step, failed or not, so pauseBeforeConnect and isConnectionExpired measure from
    // the last attempt.
    connectionStartNs_ = clock_.monotonicNs();
    // exchange takes the flag at most once, so each registration answer posts one isolation order.
    if (pendingIsolation_.exchange(false)) {
        // After the exclusions that the same registration ordered, before any later order.
        const bool isolate = pendingIsolate_;
        orders_.post([this, isolate, requestId = pendingRequestId_] {
            applyIsolation(isolate, isolate ? "registration:isolate" : "registration:de-isolate",
                           requestId);
        });
    }
    return result;
}

bool ServerCommServiceImpl::ensureRegistered() {
    if (registered_) {
        return true;
    }
    if (!registration_.registerEndpoint(false)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:284 Registration failed");
        return false;
    }
    registered_ = true;
    OMBREL_LOG('I', kLog, "{:02d} {:x}:290 Registration successful");
    return true;
}

bool ServerCommServiceImpl::connect() {
    const std::string token = registration_.getAccessToken();
    if (token.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:301 Unable to start connect");
        writeStatus(false, "", false);
        return false;
    }
    // Any previous connection is closed first, so a renewal replaces it.
    if (webSocket_.disconnect() != WebSocketClient::kOk) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:310 Unable to start connect");
        writeStatus(false, "", false);
        return false;
    }
    const std::string url = registration_.getTelemetryUrl();
    if (url.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:318 Unable to start connect");
        writeStatus(false, "", false);
        return false;
    }
    // Each attempt is counted, failed ones too, and there is no pause between attempts beyond
    // connectTimeout.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        diagnostics_.increment(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE);
        if (webSocket_.connect(url, token, timings_.connectTimeout) == WebSocketClient::kOk) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:331 Connected");
            writeStatus(true, url, false);
            // Stored bundles of earlier runs are queued once per process, on the first successful
            // connect.
            if (firstConnect_) {
                firstConnect_ = false;
                requeueStoredBundles();
            }
            // Bundles that waited for the connection go now.
            wakeSender();
            return true;
        }
    }
    OMBREL_LOG('E', kLog, "{:02d} {:x}:344 connection setup failed");
    writeStatus(false, "", false);
    return false;
}

bool ServerCommServiceImpl::isConnectionExpired() const {
    // Measured from connectionStartNs_, which every connect step resets.
    return clock_.monotonicNs() - connectionStartNs_ >= toNs(timings_.renewAge);
}

bool ServerCommServiceImpl::disconnect() {
    // Under the connection lock, so that a connect step running meanwhile cannot write
    // "Connected" after this and leave it standing over a closed connection.
    MutexLock lock(connectionMutex_);
    writeStatus(false, "", false);
    if (webSocket_.disconnect() != WebSocketClient::kOk) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:265 Failure in closing down web socket connection");
        return false;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:270 Disconnected");
    return true;
}

void ServerCommServiceImpl::writeStatus(bool connected, std::string_view url, bool force) {
    MutexLock lock(statusMutex_);
    // Updated even when nothing is written, so the next call compares against this state.
    const bool previous = lastConnected_;
    lastConnected_ = connected;
    // Writes only on a change unless forced, so repeated failed attempts write Not Connected once.
    if (connected == previous && !force) {
        return;
    }
    const std::string content =
        connected ? "Connected to " + std::string(url) + "\n" : std::string("Not Connected\n");
    const Result written = statusFiles_.write("servercommstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1117 {} {}", written.code, written.message);
    }
}

// ---- The process-wide channel ----

namespace {

ChannelTimings& configuredTimings() {
    // Constructed on first use, so setChannelTimings can run before instance().
    static ChannelTimings timings;
    return timings;
}

}  // namespace

// Takes effect only before the first instance() call, because the channel copies the timings once,
// when it is built.
void setChannelTimings(const ChannelTimings& timings) { configuredTimings() = timings; }

ServerCommService& ServerCommService::instance() {
    // The client is declared first, so it is built before the service that holds a reference to
    // it, and destroyed after the service's destructor has stopped the channel.
    struct Channel {
        std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        ServerCommServiceImpl service{*webSocket,
                                      RegistrationService::instance(),
                                      DiagnosticsModule::instance(),
                                      AgentPaths::instance(),
                                      Clock::system(),
                                      configuredTimings()};
    };
    // Built on the first call, with the singletons and the timings configured at that moment.
    static Channel channel;
    return channel.service;
}

}  // namespace Agent::Comms
