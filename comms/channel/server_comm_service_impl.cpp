#include "comms/channel/server_comm_service_impl.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "comms/channel/frame_codec.h"
#include "comms/enrolment_credentials.h"
#include "comms/websocket_client.h"
#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "core/diagnostics/diagnostics_module.h"
#include "records/wire_kinds.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

namespace fs = std::filesystem;

constexpr LogSite kLog{LogComponent::ServerComm, 0x159a9};
constexpr size_t kFrameReserve = 48;
constexpr size_t kMaxQueued = 500;
constexpr size_t kMaxAudited = 240;
constexpr int kConnectAttempts = 3;
constexpr int32_t kResends = 3;

int64_t toNs(std::chrono::milliseconds period) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
}

// Removes a file; empty text when it is gone (or was never there), else the error's text.
std::string removeFile(const std::string& path) {
    std::error_code error;
    fs::remove(path, error);
    return error ? error.message() : std::string();
}

// Hands the isolation state of a registration answer to the channel, which applies it after the
// connect step that ran the registration.
class IsolationStateHandlerImpl final : public RegistrationService::IsolationStateHandler {
public:
    explicit IsolationStateHandlerImpl(ServerCommServiceImpl& channel) : channel_(channel) {}

    void setIsolationState(bool isolate, std::string_view requestId) override {
        channel_.setPendingIsolation(isolate, requestId);
    }
    void setExclusions(const std::vector<std::string>& values) override {
        channel_.storeExclusions(values);
    }

private:
    ServerCommServiceImpl& channel_;
};

}  // namespace

ChannelTimings ChannelTimings::scaled(double factor) {
    const auto scale = [factor](std::chrono::milliseconds period) {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::milliseconds(
                            static_cast<int64_t>(static_cast<double>(period.count()) * factor)));
    };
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

Result parseBundleFileName(const std::string& name, const std::string& directory,
                           PendingBundle& out) {
    const std::string stem = fs::path(name).stem().string();
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos) {
        return Result(-1, "");
    }
    const std::string countText = stem.substr(underscore + 1);
    int count = 0;
    try {
        size_t used = 0;
        count = std::stoi(countText, &used);
        if (used != countText.size()) {
            return Result(-1, "stoi");
        }
    } catch (const std::exception& error) {
        return Result(-1, error.what());
    }
    if (count < 1 || count > 19999) {
        return Result(22, "");
    }
    out.path = (fs::path(directory) / name).string();
    out.itemCount = static_cast<uint32_t>(count);
    out.seqnum.reset();
    return {};
}

std::vector<PendingBundle> scanBundleDir(const std::string& directory) {
    std::vector<PendingBundle> bundles;
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return bundles;
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".dat") {
            names.push_back(it->path().filename().string());
        }
    }
    if (error) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:134 {} {}", error.value(), error.message());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        PendingBundle bundle;
        const Result parsed = parseBundleFileName(name, directory, bundle);
        if (parsed.ok()) {
            bundles.push_back(std::move(bundle));
            continue;
        }
        OMBREL_LOG('W', kLog, "{:02d} {:x}:160 removing invalid file {} '{}'", name,
                   parsed.message);
        const std::string path = (fs::path(directory) / name).string();
        const std::string removeError = removeFile(path);
        if (!removeError.empty()) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:167 I/O error {} {}", removeError, path);
        }
    }
    return bundles;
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
      connectionStartNs_(clock.monotonicNs()) {}

ServerCommServiceImpl::~ServerCommServiceImpl() { (void)stop(); }

bool ServerCommServiceImpl::start() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:191 Starting service");
    // The start-up's failure path is tested through the same setting that fails module starts.
    const char* failing = std::getenv("OMBREL_TEST_FAIL_INIT");
    if (failing != nullptr && std::string_view(failing) == "servercomm") {
        return false;
    }
    writeStatus(false, "", true);
    registration_.setIsolationStateHandler(std::make_shared<IsolationStateHandlerImpl>(*this));
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = false;
    }
    receiveThread_ = std::thread([this] { receiveLoop(); });
    sendThread_ = std::thread([this] { sendLoop(); });
    resendThread_ = std::thread([this] { resendLoop(); });
    return true;
}

bool ServerCommServiceImpl::stop() {
    if (!receiveThread_.joinable() && !sendThread_.joinable() && !resendThread_.joinable()) {
        return true;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:216 Stopping service");
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = true;
        sendSignal_ = true;
    }
    wake_.notify_all();
    if (receiveThread_.joinable()) {
        receiveThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:230 Stopped Receiving Thread");
    if (sendThread_.joinable()) {
        sendThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:239 Stopped Sending Thread");
    if (resendThread_.joinable()) {
        resendThread_.join();
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:246 Stopped cleanup Thread");
    webSocket_.shutdown();
    return true;
}

void ServerCommServiceImpl::setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) {
    hostIsolationHandler_ = std::move(handler);
}

void ServerCommServiceImpl::setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) {
    fetchRequestHandler_ = std::move(handler);
}

void ServerCommServiceImpl::wakeSender() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        sendSignal_ = true;
    }
    wake_.notify_all();
}

bool ServerCommServiceImpl::pause(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

size_t ServerCommServiceImpl::queuedCount() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return sendQueue_.size();
}

size_t ServerCommServiceImpl::unackedCount() {
    std::lock_guard<std::mutex> lock(unackedMutex_);
    return unacked_.size();
}

// ---- Queue ----

bool ServerCommServiceImpl::queueBundle(PendingBundle bundle) {
    if (!isDeviceRegistered(paths_)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:410 ");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        OMBREL_LOG('D', kLog, "{:02d} {:x}:419 + {} {}", bundle.path, bundle.itemCount);
        tracked_.insert(bundle.path);
        sendQueue_.push_back(std::move(bundle));
    }
    wakeSender();
    return true;
}

void ServerCommServiceImpl::untrack(const std::string& path) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    tracked_.erase(path);
}

uint64_t ServerCommServiceImpl::bundleReady(const std::string& path, uint64_t itemCount) {
    if (!queueBundle(PendingBundle{path, static_cast<uint32_t>(itemCount), std::nullopt})) {
        const std::string error = removeFile(path);
        if (error.empty()) {
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND);
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:358 {} {} {}", -1, error, path);
        }
    }
    std::string purged;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (sendQueue_.size() > kMaxQueued) {
            purged = sendQueue_.front().path;
            sendQueue_.pop_front();
            tracked_.erase(purged);
        }
        length = sendQueue_.size();
    }
    if (!purged.empty()) {
        const std::string error = removeFile(purged);
        if (error.empty()) {
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_DELETED_BEFORE_SEND);
            OMBREL_LOG('I', kLog, "{:02d} {:x}:391 purged {}", purged);
        } else {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:380 {} {} {}", -1, error, purged);
        }
    }
    return length;
}

void ServerCommServiceImpl::requeueStoredBundles() {
    for (PendingBundle& bundle : scanBundleDir(paths_.telemetryCacheDir())) {
        {
            // A bundle of this run is already on its way; queuing its file again would send it
            // twice.
            std::lock_guard<std::mutex> lock(queueMutex_);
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
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_for(lock, timings_.sendPoll, [this] { return sendSignal_ || stopping_; });
            if (stopping_) {
                break;
            }
            sendSignal_ = false;
        }
        if (queuedCount() == 0 || !webSocket_.isConnected()) {
            continue;
        }
        PendingBundle bundle;
        size_t remaining = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (sendQueue_.empty()) {
                continue;
            }
            bundle = std::move(sendQueue_.front());
            sendQueue_.pop_front();
            remaining = sendQueue_.size();
        }
        const Result sent = sendNewBundle(bundle);
        if (!sent.ok()) {
            if (sent.code == -6) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:682 code: {}, msg: {}", sent.code, sent.message);
            } else {
                OMBREL_LOG('E', kLog, "{:02d} {:x}:677 code: {}, msg: {}", sent.code, sent.message);
            }
            if (sent.code == -5 || sent.code == -6) {
                // The connection failed, not the bundle: it goes first once the channel is back.
                std::lock_guard<std::mutex> lock(queueMutex_);
                sendQueue_.push_front(std::move(bundle));
                remaining = sendQueue_.size();
            } else {
                // The file is gone or unreadable; it is queued again by the next run if it is
                // still there.
                untrack(bundle.path);
            }
            if (!pause(timings_.sendPoll)) {
                break;
            }
        }
        // A backlog leaves at most one bundle per pacing period.
        for (int step = 0; step < timings_.pacingSteps && remaining > 1; ++step) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:696 {} {}", remaining,
                       (timings_.pacingSteps - step) * timings_.pacingStep.count());
            if (!pause(timings_.pacingStep)) {
                break;
            }
            remaining = queuedCount();
        }
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            sendSignal_ = sendSignal_ || queuedCount() != 0;
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:707 ");
}

Result ServerCommServiceImpl::sendNewBundle(PendingBundle& bundle) {
    if (!bundle.seqnum) {
        bundle.seqnum = nextSeqnum_++;
    }
    const uint64_t seqnum = *bundle.seqnum;
    // Recorded before the write, so that an acknowledgement that overtakes the bookkeeping still
    // finds its bundle.
    {
        std::lock_guard<std::mutex> lock(unackedMutex_);
        if (unacked_.count(seqnum) != 0) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:575 Seqnum: {}", seqnum);
            return Result(-4, "");
        }
        unacked_[seqnum] =
            UnackedBundle{bundle.path, bundle.itemCount, clock_.monotonicNs(), kResends};
    }
    Result sent = sendBundle(bundle.path, bundle.itemCount, seqnum);
    if (!sent.ok()) {
        std::lock_guard<std::mutex> lock(unackedMutex_);
        unacked_.erase(seqnum);
    }
    return sent;
}

Result ServerCommServiceImpl::sendBundle(const std::string& path, uint32_t itemCount,
                                         uint64_t seqnum) {
    std::vector<char> buffer(kFrameReserve, '\0');
    try {
        std::error_code error;
        const bool exists = fs::exists(path, error);
        if (error) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:461 {}", error.message());
            return Result(-2, error.message());
        }
        if (!exists) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:455 Transfer error: {}", path);
            return Result(-1, path);
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:473 Read Failure: {}", path);
            return Result(-3, path);
        }
        buffer.insert(buffer.end(), std::istreambuf_iterator<char>(in),
                      std::istreambuf_iterator<char>());
        if (in.bad()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:473 Read Failure: {}", path);
            return Result(-3, path);
        }
    } catch (const std::exception& error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:483 Read Failure: '{}' {}", error.what(), path);
        return Result(-3, path);
    }
    const auto* fileBytes = reinterpret_cast<const Bytef*>(buffer.data() + kFrameReserve);
    const uint32_t crc = static_cast<uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), fileBytes, static_cast<uInt>(buffer.size() - kFrameReserve)));
    const std::vector<uint8_t> header = buildBundleHeaderFrame(itemCount, seqnum, crc);
    if (header.size() > kFrameReserve) {
        return Result(22, "framing error");
    }
    const size_t offset = kFrameReserve - header.size();
    std::memcpy(buffer.data() + offset, header.data(), header.size());
    Result written = writeFrame(buffer.data() + offset, buffer.size() - offset);
    if (!written.ok()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:540 Bundle Failure: {}", path);
        if (!webSocket_.isConnected()) {
            writeStatus(false, "", false);
            return Result(-6, "not connected");
        }
    }
    return written;
}

Result ServerCommServiceImpl::writeFrame(const char* data, size_t length) {
    if (length == 0) {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:585 Empty Buffer");
        return Result(-4, "");
    }
    return webSocket_.write(data, length) == WebSocketClient::kOk ? Result() : Result(-5, "");
}

// ---- Resend ----

void ServerCommServiceImpl::resendLoop() {
    if (!pause(timings_.resendFirstWait)) {
        return;
    }
    while (pause(timings_.resendCycle)) {
        const int64_t passNs = clock_.monotonicNs();
        std::vector<uint64_t> seqnums;
        {
            std::lock_guard<std::mutex> lock(unackedMutex_);
            for (const auto& entry : unacked_) {
                seqnums.push_back(entry.first);
            }
        }
        std::sort(seqnums.begin(), seqnums.end());
        for (const uint64_t seqnum : seqnums) {
            if (!pause(timings_.resendEntryPause)) {
                return;
            }
            resendEntry(seqnum, passNs);
        }
    }
}

void ServerCommServiceImpl::resendEntry(uint64_t seqnum, int64_t passNs) {
    UnackedBundle bundle;
    {
        std::lock_guard<std::mutex> lock(unackedMutex_);
        const auto found = unacked_.find(seqnum);
        if (found == unacked_.end() || passNs - found->second.sentNs < toNs(timings_.resendAge)) {
            return;
        }
        bundle = found->second;
        if (bundle.retriesLeft == 0) {
            unacked_.erase(found);
        }
    }
    if (bundle.retriesLeft == 0) {
        const std::string error = removeFile(bundle.path);
        if (!error.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:874 {} {}", bundle.path, error);
        }
        untrack(bundle.path);
        diagnostics_.increment(DiagnosticsCounter::BUNDLES_FAILED_ACK);
        return;
    }
    const Result sent = sendBundle(bundle.path, bundle.itemCount, seqnum);
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(unackedMutex_);
        const auto found = unacked_.find(seqnum);
        if (found == unacked_.end()) {
            return;  // acknowledged meanwhile
        }
        if (sent.ok()) {
            --found->second.retriesLeft;
            found->second.sentNs = passNs;
        } else if (sent.code == -1) {
            unacked_.erase(found);
            gone = true;
        } else {
            found->second.sentNs = passNs;
        }
    }
    if (sent.ok()) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:840 {}", bundle.path);
    } else if (gone) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:848 {}", bundle.path);
        untrack(bundle.path);
        diagnostics_.increment(DiagnosticsCounter::BUNDLES_FAILED_ACK);
    } else {
        OMBREL_LOG('I', kLog, "{:02d} {:x}:861 {} {}", sent.code, bundle.path);
    }
}

// ---- Acknowledgements ----

void ServerCommServiceImpl::handleAck(const ServerCommand& command) {
    if (!debugAuditSent_) {
        debugAuditSent_ = getConfigBool("comms.debug_audit_sent", false);
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(unackedMutex_);
        const auto found = unacked_.find(command.seqnum);
        if (found == unacked_.end()) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:993 {}", command.seqnum);
            return;
        }
        if (command.errcode != 0) {
            // The service could not take the bundle: it stays for the resends, which are bounded.
            OMBREL_LOG('W', kLog, "{:02d} {:x}:995 {} {} {}", command.seqnum, command.errcode,
                       found->second.path);
            diagnostics_.increment(DiagnosticsCounter::BUNDLES_FAILED_ACK);
            return;
        }
        path = found->second.path;
        unacked_.erase(found);
    }
    diagnostics_.increment(DiagnosticsCounter::BUNDLES_SENT);
    retireFile(path);
    untrack(path);
}

void ServerCommServiceImpl::retireFile(const std::string& path) {
    if (!*debugAuditSent_) {
        const std::string error = removeFile(path);
        if (!error.empty()) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:1048 '{}' {}", error, path);
        }
        return;
    }
    const fs::path directory = paths_.auditSentDir();
    // Sent bundles are as private as those waiting: for root alone, whatever the root's mode.
    FSUtils::DirectoryStep failedStep = FSUtils::DirectoryStep::kDone;
    const Result made = FSUtils::makePrivateDirectory(directory, fs::perms::owner_all, &failedStep);
    if (failedStep == FSUtils::DirectoryStep::kCreate) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:1008 {} {}", directory.string(), made.message);
        return;
    }
    if (!made.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1021 {} {}", made.code, made.message);
    }
    std::error_code error;
    const std::string name = fs::path(path).filename().string();
    const fs::path target = directory / name;
    fs::rename(path, target, error);
    if (error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:1033 {} {}", target.string(), error.message());
        const std::string removeError = removeFile(path);
        if (!removeError.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:1036 {} {}", path, removeError);
        }
        return;
    }
    auditedNames_.push_back(name);
    if (auditedNames_.size() > kMaxAudited) {
        const fs::path oldest = directory / auditedNames_.front();
        auditedNames_.pop_front();
        const std::string removeError = removeFile(oldest.string());
        if (!removeError.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:981 {} '{}'", oldest.string(), removeError);
        }
    }
}

// ---- Service messages ----

void ServerCommServiceImpl::handleMessage(const std::vector<char>& message) {
    const std::optional<ServerCommand> command = parseServerFrame(message);
    if (!command) {
        return;
    }
    switch (command->type) {
        case Wire::ServerMessageKind::kBundleAck:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:904 ACK [{:03}] {} {}", command->seqnum,
                       command->errcode, command->msg);
            handleAck(*command);
            break;
        case Wire::ServerMessageKind::kReconnect:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:915 req_id: {}, reason: {}", command->requestId,
                       command->reason);
            (void)disconnect();
            registered_ = false;
            break;
        case Wire::ServerMessageKind::kIsolate:
            if (shouldLog('D', static_cast<unsigned>(LogComponent::ServerComm))) {
                std::string values;
                for (const std::string& value : command->exclusionValues) {
                    values.append(value).append(",");
                }
                OMBREL_LOG('D', kLog, "{:02d} {:x}:927 req_id: {}, reason: {}, exclusions: {}",
                           command->requestId, command->reason, values);
            }
            storeExclusions(command->exclusionValues);
            applyIsolation(true, command->reason, command->requestId);
            break;
        case Wire::ServerMessageKind::kDeIsolate:
            OMBREL_LOG('D', kLog, "{:02d} {:x}:938 req_id: {}, reason: {}", command->requestId,
                       command->reason);
            applyIsolation(false, command->reason, command->requestId);
            break;
        case Wire::ServerMessageKind::kFetchRequest: handleFetch(*command); break;
        default: break;
    }
}

void ServerCommServiceImpl::handleFetch(const ServerCommand& command) {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:943 {} {} {}", command.requestId, command.path,
               command.reason);
    FetchRequest request{registration_.getAccessToken(),    command.requestId, "file", command.path,
                         registration_.getFileRequestUrl(), command.reason};
    const Result queued = fetchRequestHandler_ ? fetchRequestHandler_->enqueue(request)
                                               : Result(-1, "no upload service");
    if (!queued.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:957 {} {}", queued.code, queued.message);
    }
    diagnostics_.increment(DiagnosticsCounter::FILE_UPLOAD_REQUESTS);
}

void ServerCommServiceImpl::applyIsolation(bool isolate, std::string_view reason,
                                           std::string_view requestId) {
    if (!hostIsolationHandler_) {
        return;
    }
    if (!isolate) {
        hostIsolationHandler_->unisolate(reason, requestId);
        return;
    }
    std::lock_guard<std::mutex> lock(exclusionsMutex_);
    hostIsolationHandler_->isolate(reason, requestId, exclusions_);
}

void ServerCommServiceImpl::storeExclusions(const std::vector<std::string>& values) {
    std::lock_guard<std::mutex> lock(exclusionsMutex_);
    exclusions_ = values;
}

void ServerCommServiceImpl::setPendingIsolation(bool isolate, std::string_view requestId) {
    pendingIsolate_ = isolate;
    pendingRequestId_ = std::string(requestId);
    pendingIsolation_.store(true);
}

// ---- Connection ----

void ServerCommServiceImpl::receiveLoop() {
    OMBREL_LOG('D', kLog, "{:02d} {:x}:723 ");
    for (;;) {
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(connectionMutex_);
            connected = connectStep();
        }
        while (connected) {
            {
                std::lock_guard<std::mutex> lock(wakeMutex_);
                if (stopping_) {
                    break;
                }
            }
            if (isConnectionExpired()) {
                (void)connectStep();
                OMBREL_LOG('I', kLog, "{:02d} {:x}:781 ");
            }
            std::vector<char> message;
            const int read = webSocket_.read(timings_.readTimeout, message);
            if (read == WebSocketClient::kOk) {
                handleMessage(message);
            } else if (read != WebSocketClient::kTimeout || !webSocket_.isConnected()) {
                OMBREL_LOG('D', kLog, "{:02d} {:x}:801 Need to reconnect");
                break;
            }
        }
        if (!pause(timings_.reconnectPause)) {
            break;
        }
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:805 ");
}

bool ServerCommServiceImpl::connectStep() {
    bool result = false;
    if (ensureRegistered()) {
        result = connect();
        if (result) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:617 WS Connected");
        } else {
            registered_ = false;
            OMBREL_LOG('E', kLog, "{:02d} {:x}:613 Unable to connect");
        }
    }
    connectionStartNs_ = clock_.monotonicNs();
    if (pendingIsolation_.exchange(false)) {
        applyIsolation(pendingIsolate_,
                       pendingIsolate_ ? "registration:isolate" : "registration:de-isolate",
                       pendingRequestId_);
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
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        diagnostics_.increment(DiagnosticsCounter::WEBSOCK_CONNECTIONS_MADE);
        if (webSocket_.connect(url, token, timings_.connectTimeout) == WebSocketClient::kOk) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:331 Connected");
            writeStatus(true, url, false);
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
    return clock_.monotonicNs() - connectionStartNs_ >= toNs(timings_.renewAge);
}

bool ServerCommServiceImpl::disconnect() {
    writeStatus(false, "", false);
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (webSocket_.disconnect() != WebSocketClient::kOk) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:265 Failure in closing down web socket connection");
        return false;
    }
    OMBREL_LOG('I', kLog, "{:02d} {:x}:270 Disconnected");
    return true;
}

void ServerCommServiceImpl::writeStatus(bool connected, std::string_view url, bool force) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    const bool previous = lastConnected_;
    lastConnected_ = connected;
    if (connected == previous && !force) {
        return;
    }
    const std::string content =
        connected ? "Connected to " + std::string(url) + "\n" : std::string("Not Connected\n");
    const Result written = writeStatusFile("servercommstatus", content);
    if (!written.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:1117 {} {}", written.code, written.message);
    }
}

// ---- The process-wide channel ----

namespace {

ChannelTimings& configuredTimings() {
    static ChannelTimings timings;
    return timings;
}

}  // namespace

void setChannelTimings(const ChannelTimings& timings) { configuredTimings() = timings; }

ServerCommService& ServerCommService::instance() {
    struct Channel {
        std::unique_ptr<WebSocketClient> webSocket = WebSocketClient::create();
        ServerCommServiceImpl service{*webSocket,
                                      RegistrationService::instance(),
                                      DiagnosticsModule::instance(),
                                      AgentPaths::instance(),
                                      Clock::system(),
                                      configuredTimings()};
    };
    static Channel channel;
    return channel.service;
}

}  // namespace Agent::Comms
