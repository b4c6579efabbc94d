#pragma once

// What the local test service was configured with and what it has seen, shared by its servers
// (HTTPS, channel, proxy) and its control interface.
//
// Threads: any; every member function takes the one mutex, except config(), whose ports are set
// once, before the service reports that it is ready.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestService {

struct ServiceConfig {
    std::string directory;           // certificates, uploads
    std::vector<std::string> names;  // server names; the first goes into the service URLs
    std::string accessToken = "test-access-token";
    std::string deviceSecret = "test-device-secret";
    std::string registrationKey;  // empty: any non-empty key is accepted
    std::string proxyUser;        // with proxyPassword: the proxy demands these
    std::string proxyPassword;
    uint64_t partSize = 5u << 20;  // upload part size
    std::string keepBundles;       // when set, every valid bundle received is stored here
    uint16_t httpsPort = 0;
    uint16_t wssPort = 0;
};

using Header = std::pair<std::string, std::string>;

struct HttpRecord {
    std::string method;
    std::string target;
    std::vector<Header> headers;  // as received, in order
    std::string body;
    std::string serverName;  // of the TLS hello
};

struct ProxyRecord {
    std::string requestLine;
    std::vector<Header> headers;
    int status = 0;  // what the proxy answered
};

struct ChannelRecord {
    std::string target;
    std::string authorization;
    std::string userAgent;
    std::string host;  // the opening request's Host field
    std::string remote;
    bool open = true;
    size_t pings = 0;  // keep-alive pings received
    int closeCode = 0;  // the client's close code (1006: no close frame)
    std::string closeReason;
};

struct FrameRecord {
    bool valid = false;  // prefix, header, checksum and bundle contents all check out
    std::string error;   // why not
    uint64_t seqnum = 0;
    uint32_t count = 0;  // the header's telemetry count
    uint32_t items = 0;  // items found in the bundle
    size_t size = 0;     // bytes of the whole message
};

struct UploadRecord {
    std::string requestId;
    std::string filePath;    // the agent's path
    std::string storedPath;  // where the service stored the assembled bytes
    std::string md5;         // the digest the agent announced
    uint64_t size = 0;
    bool hashMatches = false;
    size_t parts = 0;
};

// The three requests of one upload through the upload API.
enum class UploadStep { kRequest, kPart, kComplete };

struct Drip {
    std::chrono::milliseconds interval{0};
    size_t bytes = 1;
};

struct CannedResponse {
    int status = 200;
    std::string body;
};

class ServiceState {
public:
    explicit ServiceState(ServiceConfig config) : config_(std::move(config)) {}

    const ServiceConfig& config() const { return config_; }
    void setPorts(uint16_t https, uint16_t wss);

    void recordHttp(HttpRecord record);
    void recordProxy(ProxyRecord record);
    // Returns the index of the channel connection.
    size_t recordChannelOpen(ChannelRecord record);
    void recordChannelClosed(size_t index, int code, std::string reason);
    void recordChannelPing(size_t index);
    void recordFrame(FrameRecord record);
    void recordUpload(UploadRecord record);

    bool acknowledging() const;
    void setAcknowledging(bool on);
    bool answeringPings() const;
    void setAnsweringPings(bool on);
    // Off: bundle frames are only counted (size recorded), not checked; for throughput runs.
    bool checking() const;
    void setChecking(bool on);

    // A fixed answer for METHOD and target, in place of the built-in route.
    void setCanned(const std::string& method, const std::string& target, CannedResponse response);
    std::optional<CannedResponse> canned(const std::string& method,
                                         const std::string& target) const;

    // Members merged into the default registration answer (a JSON object's text).
    void setRegistrationMerge(std::string json);
    std::string registrationMerge() const;

    // A status the proxy answers every CONNECT with instead of opening the tunnel; 0 for none.
    void setProxyStatus(int status);
    int proxyStatus() const;

    // Answers to METHOD and target written `drip.bytes` at a time, one step per `drip.interval`
    // (a service that keeps a client waiting without ever going quiet); a zero interval ends it.
    void setDrip(const std::string& method, const std::string& target, Drip drip);
    std::optional<Drip> drip(const std::string& method, const std::string& target) const;

    // A status the upload API answers at one step instead of carrying it out; 0 (the start)
    // carries it out. A failing part step fails every part.
    void setUploadFailure(UploadStep step, int status);
    int uploadFailure(UploadStep step) const;

    // A hostile answer the upload API gives at one step in place of its own ("huge",
    // "endless-trailer", "endless-extension"); empty (the start) answers as usual.
    void setUploadAnswer(UploadStep step, std::string kind);
    std::string uploadAnswer(UploadStep step) const;
    // Members added to the MetaHeaderForS3 object of every upload request's answer, in order;
    // cleared by clearUploadMeta.
    void addUploadMeta(std::string name, std::string value);
    void clearUploadMeta();
    std::vector<std::pair<std::string, std::string>> uploadMeta() const;

    // Whether an upload of this MD5 digest was completed already.
    bool uploaded(const std::string& md5) const;

    // JSON texts for the control interface.
    std::string httpJson() const;
    std::string proxyJson() const;
    std::string channelJson() const;
    std::string uploadsJson() const;

    // Waits until at least `count` frames were received, or an open channel exists.
    bool waitFrames(size_t count, std::chrono::milliseconds timeout);
    bool waitChannelOpen(std::chrono::milliseconds timeout);

private:
    ServiceConfig config_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<HttpRecord> http_;
    std::vector<ProxyRecord> proxy_;
    std::vector<ChannelRecord> channels_;
    std::vector<FrameRecord> frames_;
    std::vector<UploadRecord> uploads_;
    std::map<std::pair<std::string, std::string>, CannedResponse> canned_;
    std::string registrationMerge_;
    std::map<std::pair<std::string, std::string>, Drip> drips_;
    bool acknowledging_ = true;
    bool answeringPings_ = true;
    bool checking_ = true;
    int proxyStatus_ = 0;
    std::map<UploadStep, int> uploadFailures_;
    std::map<UploadStep, std::string> uploadAnswers_;
    std::vector<std::pair<std::string, std::string>> uploadMeta_;
};

}  // namespace TestService
