#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/channel/bundle_store.h"
#include "comms/channel/order_worker.h"
#include "comms/channel/unacked_bundles.h"
#include "comms/registration_service.h"
#include "comms/server_comm_service.h"
#include "core/module/waitable_flag.h"
#include "core/status/status_file.h"
#include "shared/mutex.h"

class AgentPaths;
class DiagnosticsModule;

namespace Agent {
class Clock;
}

namespace Agent::Comms {

class WebSocketClient;
struct ServerCommand;

// Threads: a receive thread (registration, connection, reading, acknowledgements), a send thread,
// a resend thread and an order worker (the service's isolation, release, fetch and reconnect
// orders, in the order received), all started by start and joined by stop; bundleReady from the
// bundler's thread. Locks: connectionMutex_ is held across a connect step (it only keeps a
// disconnect out) and statusMutex_ across the status file's write; every other lock only to look
// at or change what it guards, one at a time, never across a send, a pause or an order. Lock
// order: the bundler's lock, then queueMutex_ or the send signal's; connectionMutex_ before
// queueMutex_ and statusMutex_. The members say what each lock guards and the order in clang's
// thread-safety attributes, which a test checks.
class ServerCommServiceImpl final : public ServerCommService {
public:
    // Send results, besides success.
    static constexpr int kFileMissing = -1;
    static constexpr int kFileError = -2;
    static constexpr int kReadFailed = -3;
    static constexpr int kNothingToSend = -4;
    static constexpr int kWriteFailed = -5;   // the connection still stands
    static constexpr int kNotConnected = -6;  // the connection is gone
    static constexpr int kFramingError = 22;

    ServerCommServiceImpl(WebSocketClient& webSocket, RegistrationService& registration,
                          DiagnosticsModule& diagnostics, const AgentPaths& paths,
                          const Clock& clock, ChannelTimings timings);
    ~ServerCommServiceImpl() override;

    bool start() override;
    bool stop() override;
    void setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) override;
    void setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) override;
    uint64_t bundleReady(const std::string& path, uint64_t itemCount) override;

    // Decodes one received message and dispatches it (receive thread).
    void handleMessage(const std::vector<char>& message);
    // Isolation state of a registration answer, applied at the end of the connect step.
    void setPendingIsolation(bool isolate, std::string_view requestId);
    // Exclusions of a registration answer, stored in turn with the orders around them.
    void orderExclusions(const std::vector<std::string>& values);

    // For tests: what waits, what is unacknowledged and the paths still tracked.
    size_t queuedCount() EXCLUDES(queueMutex_);
    size_t unackedCount() const;
    size_t trackedCount() EXCLUDES(queueMutex_);

private:
    void storeExclusions(const std::vector<std::string>& values) EXCLUDES(exclusionsMutex_);
    // Acts on a decoded message: acknowledgements at once, orders on the order worker.
    void dispatch(ServerCommand command);
    [[nodiscard]] bool queueBundle(PendingBundle bundle) EXCLUDES(queueMutex_);
    void untrack(const std::string& path) EXCLUDES(queueMutex_);
    void requeueStoredBundles();

    void receiveLoop();
    // Hands every message that the client still holds to the dispatcher.
    void drainReceived();
    [[nodiscard]] bool connectStep() REQUIRES(connectionMutex_);
    [[nodiscard]] bool ensureRegistered();
    [[nodiscard]] bool connect() REQUIRES(connectionMutex_);
    [[nodiscard]] bool isConnectionExpired() const;
    [[nodiscard]] bool disconnect() EXCLUDES(connectionMutex_);
    void writeStatus(bool connected, std::string_view url, bool force) EXCLUDES(statusMutex_);
    void applyIsolation(bool isolate, std::string_view reason, std::string_view requestId)
        EXCLUDES(exclusionsMutex_);
    // Answers an isolation or de-isolation order that is not carried out (a text over its bound).
    void refuseIsolation(bool isolate, std::string_view requestId, std::string_view why);
    void handleAck(const ServerCommand& command);
    void handleFetch(const ServerCommand& command);
    void handleReconnect();

    void sendLoop();
    // Has the send thread look at its queue now instead of at its next poll.
    void wakeSender();
    [[nodiscard]] Result sendNewBundle(PendingBundle& bundle);
    [[nodiscard]] Result sendBundle(const std::string& path, uint32_t itemCount, uint64_t seqnum);
    [[nodiscard]] Result writeFrame(const char* data, size_t length);

    void resendLoop();
    void resendEntry(uint64_t seqnum, int64_t passNs);

    // Waits up to `period` unless the loop's flag is cleared first; false when it was.
    [[nodiscard]] static bool keepRunning(WaitableFlag& running, std::chrono::milliseconds period);

    WebSocketClient& webSocket_;
    RegistrationService& registration_;
    DiagnosticsModule& diagnostics_;
    const AgentPaths& paths_;
    const Clock& clock_;
    const ChannelTimings timings_;
    const StatusFiles statusFiles_;
    BundleStore store_;  // retire from the receive thread only

    std::shared_ptr<HostIsolationHandler> hostIsolationHandler_;  // set before start
    std::shared_ptr<FetchRequestHandler> fetchRequestHandler_;    // set before start

    Mutex connectionMutex_;                // a connect step against a disconnect
    std::atomic<bool> registered_{false};  // cleared by a reconnect order on the order worker
    bool firstConnect_ GUARDED_BY(connectionMutex_) = true;
    int64_t connectionStartNs_ = 0;  // receive thread only

    std::atomic<bool> pendingIsolation_{false};
    bool pendingIsolate_ = false;  // receive thread only, with the next
    std::string pendingRequestId_;

    Mutex exclusionsMutex_;
    std::vector<std::string> exclusions_ GUARDED_BY(exclusionsMutex_);

    // After connectionMutex_: a connect step queues the bundles stored by an earlier run.
    Mutex queueMutex_ ACQUIRED_AFTER(connectionMutex_);
    std::deque<PendingBundle> sendQueue_ GUARDED_BY(queueMutex_);
    // Paths of this run not yet delivered or given up.
    std::set<std::string> tracked_ GUARDED_BY(queueMutex_);

    UnackedBundles unacked_;
    uint64_t nextSeqnum_ = 0;  // send thread only

    // Serialises writeStatus; after connectionMutex_, as a connect step writes the status.
    Mutex statusMutex_ ACQUIRED_AFTER(connectionMutex_);
    bool lastConnected_ GUARDED_BY(statusMutex_) = false;

    // One stop flag per loop, cleared by stop, which wakes the loop's waits.
    WaitableFlag receiveRunning_;
    WaitableFlag sendRunning_;
    WaitableFlag resendRunning_;
    WaitableFlag sendSignal_;  // work may wait for the send thread; stop sets it too

    OrderWorker orders_;
    std::thread receiveThread_;
    std::thread sendThread_;
    std::thread resendThread_;
};

}  // namespace Agent::Comms
