/*
 * Holds the test service's configuration, its switches and every request, connection, frame and
 * upload it has seen, all behind one mutex, and turns those logs into JSON for the control
 * interface. Servers call the record methods as traffic arrives. Each appends under the lock, and
 * every one except recordChannelPing also notifies changed_, so waitFrames and waitChannelOpen
 * recheck their conditions. The setter and getter pairs let the control interface steer later
 * answers: canned responses and drips keyed by exact method and target, upload failures and
 * answers keyed by step, plus the proxy status and flags. Getters defined here return copies made
 * under the lock, never references into the guarded containers.
 */
#include "tools/test_service/service_state.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace TestService {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length explicitly, so text with embedded NUL bytes is written whole instead of being
// cut at the first NUL.
void writeString(Writer& writer, const std::string& text) {
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes a key, so it must be called while an object is open. Headers become an array of
// two-element arrays rather than an object, which keeps order and repeated names; e.g. Host a and
// two Accept lines give [["Host","a"],["Accept","x"],["Accept","y"]].
void writeHeaders(Writer& writer, const std::vector<Header>& headers) {
    writer.Key("headers");
    writer.StartArray();
    for (const auto& [name, value] : headers) {
        writer.StartArray();
        writeString(writer, name);
        writeString(writer, value);
        writer.EndArray();
    }
    writer.EndArray();
}

}  // namespace

// This takes the lock but config() does not, so the ports are only consistent for readers that
// start after this call.
void ServiceState::setPorts(uint16_t https, uint16_t wss) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.httpsPort = https;
    config_.wssPort = wss;
}

void ServiceState::recordHttp(HttpRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    http_.push_back(std::move(record));
    changed_.notify_all();
}

void ServiceState::recordProxy(ProxyRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_.push_back(std::move(record));
    changed_.notify_all();
}

// The returned index is the slot just appended (size after the push, minus one). Nothing in this
// file removes channels, so the index stays valid for recordChannelClosed and recordChannelPing.
size_t ServiceState::recordChannelOpen(ChannelRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(std::move(record));
    changed_.notify_all();
    return channels_.size() - 1;
}

// Out-of-range indexes are ignored. The record stays in the log with open false, which
// waitChannelOpen no longer counts.
void ServiceState::recordChannelClosed(size_t index, int code, std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < channels_.size()) {
        channels_[index].open = false;
        channels_[index].closeCode = code;
        channels_[index].closeReason = std::move(reason);
    }
    changed_.notify_all();
}

// Does not notify changed_, because no wait condition here reads pings.
void ServiceState::recordChannelPing(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < channels_.size()) {
        ++channels_[index].pings;
    }
}

void ServiceState::recordFrame(FrameRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(record));
    changed_.notify_all();
}

void ServiceState::recordUpload(UploadRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.push_back(std::move(record));
    changed_.notify_all();
}

bool ServiceState::acknowledging() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledging_;
}

void ServiceState::setAcknowledging(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    acknowledging_ = on;
}

bool ServiceState::answeringPings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answeringPings_;
}

void ServiceState::setAnsweringPings(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    answeringPings_ = on;
}

bool ServiceState::checking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checking_;
}

void ServiceState::setChecking(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    checking_ = on;
}

// The key is the exact (method, target) pair, compared byte for byte; a second call for the same
// pair replaces the first.
void ServiceState::setCanned(const std::string& method, const std::string& target,
                             CannedResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    canned_[{method, target}] = std::move(response);
}

// Returns a copy taken under the lock, or nullopt when no answer was set for that exact pair.
std::optional<CannedResponse> ServiceState::canned(const std::string& method,
                                                   const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = canned_.find({method, target});
    if (found == canned_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void ServiceState::setDrip(const std::string& method, const std::string& target, Drip drip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A non-positive interval or zero bytes per step removes the drip instead of storing it, so
    // drip() only ever returns entries with a positive interval and at least one byte; e.g. {0ms,
    // 1} clears a drip set earlier.
    if (drip.interval.count() <= 0 || drip.bytes == 0) {
        drips_.erase({method, target});
    } else {
        drips_[{method, target}] = drip;
    }
}

std::optional<Drip> ServiceState::drip(const std::string& method, const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = drips_.find({method, target});
    if (found == drips_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void ServiceState::setRegistrationMerge(std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    registrationMerge_ = std::move(json);
}

std::string ServiceState::registrationMerge() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrationMerge_;
}

void ServiceState::setProxyStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyStatus_ = status;
}

int ServiceState::proxyStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyStatus_;
}

// Setting status 0 stores an explicit 0, which uploadFailure reads the same as a step that was
// never set.
void ServiceState::setUploadFailure(UploadStep step, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploadFailures_[step] = status;
}

void ServiceState::setUploadAnswer(UploadStep step, std::string kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploadAnswers_[step] = std::move(kind);
}

// An unset step yields an empty string, the value meaning answer as usual.
std::string ServiceState::uploadAnswer(UploadStep step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = uploadAnswers_.find(step);
    return found == uploadAnswers_.end() ? std::string() : found->second;
}

// Appends, so repeated names are kept, in call order.
void ServiceState::addUploadMeta(std::string name, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploadMeta_.emplace_back(std::move(name), std::move(value));
}

void ServiceState::clearUploadMeta() {
    std::lock_guard<std::mutex> lock(mutex_);
    uploadMeta_.clear();
}

std::vector<std::pair<std::string, std::string>> ServiceState::uploadMeta() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploadMeta_;
}

// Unset steps read as 0.
int ServiceState::uploadFailure(UploadStep step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = uploadFailures_.find(step);
    return found == uploadFailures_.end() ? 0 : found->second;
}

// Scans linearly. Only uploads whose assembled bytes matched the announced digest count, so an
// upload of the same MD5 that did not match still gives false.
bool ServiceState::uploaded(const std::string& md5) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const UploadRecord& upload : uploads_) {
        if (upload.hashMatches && upload.md5 == md5) {
            return true;
        }
    }
    return false;
}

// Builds the whole text under the lock, so it reflects one consistent moment; e.g. one GET of /v1
// with no body gives
// [{"method":"GET","target":"/v1","headers":[...],"body":"","server_name":"..."}].
std::string ServiceState::httpJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartArray();
    for (const HttpRecord& record : http_) {
        writer.StartObject();
        writer.Key("method");
        writeString(writer, record.method);
        writer.Key("target");
        writeString(writer, record.target);
        writeHeaders(writer, record.headers);
        writer.Key("body");
        writeString(writer, record.body);
        writer.Key("server_name");
        writeString(writer, record.serverName);
        writer.EndObject();
    }
    writer.EndArray();
    // GetString returns the buffer's NUL-terminated text, which is copied into the returned string
    // before the buffer goes out of scope.
    return buffer.GetString();
}

std::string ServiceState::proxyJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartArray();
    for (const ProxyRecord& record : proxy_) {
        writer.StartObject();
        writer.Key("request");
        writeString(writer, record.requestLine);
        writeHeaders(writer, record.headers);
        writer.Key("status");
        // The status the proxy answered, including a forced one.
        writer.Int(record.status);
        writer.EndObject();
    }
    writer.EndArray();
    return buffer.GetString();
}

// Unlike the other dumps, this returns one object holding two arrays, connections and frames, so
// both are read under the same lock.
std::string ServiceState::channelJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("connections");
    writer.StartArray();
    for (const ChannelRecord& record : channels_) {
        writer.StartObject();
        writer.Key("target");
        writeString(writer, record.target);
        writer.Key("authorization");
        writeString(writer, record.authorization);
        writer.Key("user_agent");
        writeString(writer, record.userAgent);
        writer.Key("host");
        writeString(writer, record.host);
        writer.Key("remote");
        writeString(writer, record.remote);
        writer.Key("open");
        writer.Bool(record.open);
        writer.Key("pings");
        writer.Uint64(record.pings);
        writer.Key("close_code");
        // Open connections show close_code 0 and an empty reason, the defaults until
        // recordChannelClosed runs.
        writer.Int(record.closeCode);
        writer.Key("close_reason");
        writeString(writer, record.closeReason);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("frames");
    writer.StartArray();
    for (const FrameRecord& record : frames_) {
        writer.StartObject();
        writer.Key("valid");
        writer.Bool(record.valid);
        writer.Key("error");
        writeString(writer, record.error);
        writer.Key("seqnum");
        writer.Uint64(record.seqnum);
        writer.Key("count");
        writer.Uint(record.count);
        writer.Key("items");
        writer.Uint(record.items);
        writer.Key("size");
        writer.Uint64(record.size);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

// The announced md5 is not written here, only whether the stored bytes matched it.
std::string ServiceState::uploadsJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartArray();
    for (const UploadRecord& record : uploads_) {
        writer.StartObject();
        writer.Key("request_id");
        writeString(writer, record.requestId);
        writer.Key("file_path");
        writeString(writer, record.filePath);
        writer.Key("stored_path");
        writeString(writer, record.storedPath);
        writer.Key("size");
        writer.Uint64(record.size);
        writer.Key("hash_matches");
        writer.Bool(record.hashMatches);
        writer.Key("parts");
        writer.Uint64(record.parts);
        writer.EndObject();
    }
    writer.EndArray();
    return buffer.GetString();
}

// wait_for with a predicate checks it first, rechecks it after each notify and returns its final
// value. True means at least count frames exist, and it is true at once when count is 0; false
// means the timeout passed first.
bool ServiceState::waitFrames(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

// True when any recorded channel is still open; a channel that opened and closed before this call
// does not satisfy it.
bool ServiceState::waitChannelOpen(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const ChannelRecord& record : channels_) {
            if (record.open) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace TestService
