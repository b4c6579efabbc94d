#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comms/registration_service.h"
#include "comms/server_comm_service.h"

class AgentPaths;
class DiagnosticsModule;

namespace Agent {
class Clock;
}

namespace Agent::Comms {

class WebSocketClient;
struct ServerCommand;

// A bundle waiting to be sent; a bundle whose first send failed keeps its number.
struct PendingBundle {
    std::string path;
    uint32_t itemCount = 0;
    std::optional<uint64_t> seqnum;
};

// A bundle sent and not yet acknowledged.
struct UnackedBundle {
    std::string path;
    uint32_t itemCount = 0;
    int64_t sentNs = 0;  // monotonic time of the last send
    int32_t retriesLeft = 3;
};

// Finished bundle files of `directory` ("<anything>_<count>.dat", count 1..19999) in name order;
// other ".dat" files are removed.
std::vector<PendingBundle> scanBundleDir(const std::string& directory);
[[nodiscard]] Result parseBundleFileName(const std::string& name, const std::string& directory,
                                         PendingBundle& out);

// Threads: a receive thread (registration, connection, reading and dispatch of service
// messages), a send thread and a resend thread, all started by start and joined by stop;
// bundleReady from the bundler's thread. Lock order: the bundler's lock, then queueMutex_;
// unackedMutex_ and queueMutex_ are never held together, nor across a send or a pause.
class ServerCommServiceImpl final : public ServerCommService {
public:
    ServerCommServiceImpl(WebSocketClient& webSocket, RegistrationService& registration,
                          DiagnosticsModule& diagnostics, const AgentPaths& paths,
                          const Clock& clock, ChannelTimings timings);
    ~ServerCommServiceImpl() override;

    bool start() override;
    bool stop() override;
    void setHostIsolationHandler(std::shared_ptr<HostIsolationHandler> handler) override;
    void setFetchRequestHandler(std::shared_ptr<FetchRequestHandler> handler) override;
    uint64_t bundleReady(const std::string& path, uint64_t itemCount) override;

    // Decodes one received message and acts on it (receive thread).
    void handleMessage(const std::vector<char>& message);
    // Isolation state of a registration answer, applied at the end of the connect step.
    void setPendingIsolation(bool isolate, std::string_view requestId);
    void storeExclusions(const std::vector<std::string>& values);

    // For tests: what waits and what is unacknowledged.
    size_t queuedCount();
    size_t unackedCount();

private:
    [[nodiscard]] bool queueBundle(PendingBundle bundle);
    void untrack(const std::string& path);
    void requeueStoredBundles();

    void receiveLoop();
    [[nodiscard]] bool connectStep();
    [[nodiscard]] bool ensureRegistered();
    [[nodiscard]] bool connect();
    [[nodiscard]] bool isConnectionExpired() const;
    [[nodiscard]] bool disconnect();
    void writeStatus(bool connected, std::string_view url, bool force);
    void applyIsolation(bool isolate, std::string_view reason, std::string_view requestId);
    void handleAck(const ServerCommand& command);
    void handleFetch(const ServerCommand& command);
    void retireFile(const std::string& path);

    void sendLoop();
    // Has the send thread look at its queue now instead of at its next poll.
    void wakeSender();
    [[nodiscard]] Result sendNewBundle(PendingBundle& bundle);
    [[nodiscard]] Result sendBundle(const std::string& path, uint32_t itemCount, uint64_t seqnum);
    [[nodiscard]] Result writeFrame(const char* data, size_t length);

    void resendLoop();
    void resendEntry(uint64_t seqnum, int64_t passNs);

    // Waits up to `period` or until stop; false when stopping.
    [[nodiscard]] bool pause(std::chrono::milliseconds period);

    WebSocketClient& webSocket_;
    RegistrationService& registration_;
    DiagnosticsModule& diagnostics_;
    const AgentPaths& paths_;
    const Clock& clock_;
    const ChannelTimings timings_;

    std::shared_ptr<HostIsolationHandler> hostIsolationHandler_;  // set before start
    std::shared_ptr<FetchRequestHandler> fetchRequestHandler_;    // set before start

    std::mutex connectionMutex_;  // a connect step against a disconnect
    bool registered_ = false;     // receive thread only
    bool firstConnect_ = true;    // receive thread only
    int64_t connectionStartNs_ = 0;

    std::atomic<bool> pendingIsolation_{false};
    bool pendingIsolate_ = false;  // receive thread only, with the next
    std::string pendingRequestId_;

    std::mutex exclusionsMutex_;  // guards exclusions_, held across the isolate hand-over
    std::vector<std::string> exclusions_;

    std::mutex queueMutex_;  // guards sendQueue_ and tracked_
    std::deque<PendingBundle> sendQueue_;
    std::set<std::string> tracked_;  // paths of this run not yet delivered or given up

    std::mutex unackedMutex_;  // guards unacked_
    std::unordered_map<uint64_t, UnackedBundle> unacked_;
    uint64_t nextSeqnum_ = 0;  // send thread only

    std::mutex statusMutex_;  // serialises writeStatus, guards lastConnected_
    bool lastConnected_ = false;

    std::optional<bool> debugAuditSent_;  // receive thread only, read at the first ack
    std::deque<std::string> auditedNames_;

    std::mutex wakeMutex_;  // guards stopping_ and sendSignal_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool sendSignal_ = false;

    std::thread receiveThread_;
    std::thread sendThread_;
    std::thread resendThread_;
};

}  // namespace Agent::Comms
