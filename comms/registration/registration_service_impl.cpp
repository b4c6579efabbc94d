/*
 * Runs one registration exchange and applies its answer. registerEndpoint reads the credential
 * from the device token file, else from the registration key file, splits out the server, posts a
 * request and parses the answer. A latest-version query stops after the update check. A full
 * registration checks the answer, then puts token and URLs in effect under urlMutex_, writes
 * identifiers, configuration, isolation state and status, and last rewrites the device token file
 * and deletes the key file. The getters copy their texts under a shared lock, and each action
 * waits on a handler set beforehand, skipped when none is set.
 */
#include "comms/registration/registration_service_impl.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "comms/enrolment_credentials.h"
#include "comms/registration/registration_request.h"
#include "comms/registration/registration_response.h"
#include "core/config/config_loader.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "core/paths/agent_paths.h"
#include "core/text/credential_text.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

// Isolation messages use kIsolationLog, the ServerComm component, so the shouldLog check in
// applyIsolationState gates them by that component's level, not Registration's.
constexpr LogSite kLog{LogComponent::Registration, 0x17d46};
constexpr LogSite kIsolationLog{LogComponent::ServerComm, 0x17d46};

}  // namespace

_RegistrationServiceImpl::_RegistrationServiceImpl(const AgentPaths& paths, const Clock& clock,
                                                   HttpClientFactory clients)
    : paths_(paths), clock_(clock), clients_(std::move(clients)), statusFiles_(paths, clock) {}

// Returns a copy under the shared lock, so a registration that replaces the token later leaves the
// caller's text as it was.
std::string _RegistrationServiceImpl::getAccessToken() {
    std::shared_lock<std::shared_mutex> lock(urlMutex_);
    return accessToken_;
}

std::string _RegistrationServiceImpl::getTelemetryUrl() {
    std::shared_lock<std::shared_mutex> lock(urlMutex_);
    return telemetryUrl_;
}

std::string _RegistrationServiceImpl::getFileRequestUrl() {
    std::shared_lock<std::shared_mutex> lock(urlMutex_);
    return fileRequestUrl_;
}

// The setters take no lock: the interface has them called during wiring, before any thread
// registers.
void _RegistrationServiceImpl::setUpdateHandler(std::shared_ptr<UpdateHandler> handler) {
    updateHandler_ = std::move(handler);
}

void _RegistrationServiceImpl::setUninstallHandler(std::shared_ptr<UninstallHandler> handler) {
    uninstallHandler_ = std::move(handler);
}

void _RegistrationServiceImpl::setIsolationStateHandler(
    std::shared_ptr<IsolationStateHandler> handler) {
    isolationStateHandler_ = std::move(handler);
}

bool _RegistrationServiceImpl::registerEndpoint(bool queryLatest) {
    std::string credential;
    bool keyRegistration = false;
    // A query needs an existing device token; only a full registration falls back to the key file,
    // and keyRegistration tells the request builder which credential it carries.
    if (!readDeviceToken(paths_, credential).ok()) {
        if (queryLatest) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:863 No registration key");
            return false;
        }
        if (!FSUtils::readFile(paths_.registrationKeyFile(), kMaxCredentialBytes, credential)
                 .ok() ||
            credential.empty()) {
            OMBREL_LOG('I', kLog, "{:02d} {:x}:873 ");
            return false;
        }
        keyRegistration = true;
    }

    std::string server;
    std::string secret;
    splitCredential(credential, server, secret);
    // The server is checked before any request is built, so the secret goes only to a server that
    // isRegistrationServer accepts.
    if (!isRegistrationServer(server)) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:889 invalid server '{}'", escapeForLog(server));
        return false;
    }

    const std::string request = buildRegistrationRequest(paths_, clock_, keyRegistration, secret);
    const std::optional<std::string> body =
        postRegistration(clients_, statusFiles_, clock_, request, server, queryLatest);
    if (!body) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:906 Registration failed");
        return false;
    }

    RegistrationResponse response;
    // The isolation state is parsed only when a handler can receive it.
    if (!parseRegistrationResponse(*body, queryLatest, isolationStateHandler_ != nullptr,
                                   response)) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:915 Invalid server response");
        return false;
    }

    // A query changes neither token nor URLs; it reports an update and records success.
    if (queryLatest) {
        checkUpdate(response);
        (void)writeRegistrationStatus(statusFiles_, clock_, true, "");
        return true;
    }

    // .device.tok is read back only up to kMaxCredentialBytes: a longer credential would come
    // back cut and fail every later registration.
    const size_t credentialBytes = composeCredential(server, response.deviceSecret).size();
    // Say the bound is 512 and the composed credential is 600 bytes with a 500-byte secret:
    // overhead is 100, secretRoom 412, and the warning names device_secret as 500 over 412. When
    // the overhead alone reaches the bound, room is 0.
    if (credentialBytes > kMaxCredentialBytes) {
        const size_t overhead = credentialBytes - response.deviceSecret.size();
        const size_t secretRoom =
            overhead < kMaxCredentialBytes ? kMaxCredentialBytes - overhead : 0;
        (void)withinBound("device_secret", response.deviceSecret.size(), secretRoom);  // logs it
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:915 Invalid server response");
        return false;
    }

    // An uninstall order wins over everything else in the answer, and the false return keeps the
    // caller from treating the device as registered.
    if (!response.uninstallReason.empty()) {
        handleUninstall(response);
        return false;
    }
    if (response.deviceSecret.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:938 registration failed - auth");
        (void)writeRegistrationStatus(statusFiles_, clock_, false, 200, "missing device token");
        return false;
    }
    if (response.refreshToken.empty() || response.accessToken.empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:946 Registration failed - will not connect");
        return false;
    }

    // The answer passed its checks: from here on it is in effect, URLs and token together. An
    // answer refused above (no device secret, no tokens, an uninstall order) leaves the URLs as
    // they were: they would lead the channel to a service that this device holds no token for.
    deviceSecret_ = response.deviceSecret;
    {
        // One exclusive lock, so a getter never sees the new token beside the old URLs. A URL
        // absent from the answer keeps the earlier one.
        std::unique_lock<std::shared_mutex> lock(urlMutex_);
        accessToken_ = response.accessToken;
        if (response.telemetryUrl) {
            telemetryUrl_ = *response.telemetryUrl;
        }
        if (response.fileRequestUrl) {
            fileRequestUrl_ = *response.fileRequestUrl;
        }
    }

    // With no identifiers the earlier identstatus stays as it was.
    if (!response.identifiers.empty()) {
        (void)writeIdentStatus(statusFiles_, clock_, response.identifiers);
    }
    if (!response.configuration.empty()) {
        applyConfiguration(response);
    }
    if (response.isolationPresent) {
        applyIsolationState(response);
    }
    (void)writeRegistrationStatus(statusFiles_, clock_, true, "");

    // The answer's device secret is the one to present next time, also when the service
    // replaced the one this registration sent. The file is written again when the secret did not
    // change: the rewrite gives it back mode 0600 if someone widened it.
    return writeDeviceToken(server, deviceSecret_);
}

// Writes with mode 0600, then reads back and compares. A short or failed write is caught here,
// before the key file is deleted.
bool _RegistrationServiceImpl::writeDeviceToken(const std::string& server,
                                                const std::string& secret) {
    const std::string path = paths_.deviceTokenFile();
    const std::string text = composeCredential(server, secret);
    const Result written = replaceFile(path, text, 0600);
    std::string check;
    if (!written.ok() || !FSUtils::readFile(path, kMaxCredentialBytes, check).ok() ||
        check != text) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:997 write failed {}", path);
        // A failure, although the answer was good: the secret the service now expects lives
        // only in memory, so the enrolment mode must not report the device registered, and the
        // daemon registers again (with the key that stays) rather than run on a credential that
        // a restart loses.
        return false;
    }
    // The key file goes only after the token is confirmed on disk. ENOENT is normal when the
    // registration used the device token. A failed delete is logged and still counts as success.
    const std::string keyFile = paths_.registrationKeyFile();
    if (::unlink(keyFile.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        OMBREL_LOG('E', kLog, "{:02d} {:x}:1009 remove error {} {} {}", error, errorText(error),
                   escapeForLog(keyFile));
    }
    return true;
}

// A bad base64 text, or one that decodes to nothing, keeps the old agent.conf untouched.
void _RegistrationServiceImpl::applyConfiguration(const RegistrationResponse& response) {
    const std::string path = paths_.configFile();
    const std::optional<std::string> decoded = base64Decode(response.configuration);
    if (!decoded || decoded->empty()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:837 write failed {}", path);
        return;
    }
    // The pushed text replaces agent.conf only when it loads as a configuration; otherwise the
    // old file and the running configuration stay.
    const std::string pending = paths_.pendingConfigFile();
    ConfigProps::Map entries;
    std::string raw;
    // The text is written to the pending file and parsed there. Only then does rename put it in
    // place, in one step, so agent.conf is never left half written. On any failure the pending
    // file is deleted.
    const Result written = replaceFile(pending, *decoded, 0644);
    const Result parsed = written.ok() ? parseConfigFile(pending, entries, raw) : written;
    if (!parsed.ok() || ::rename(pending.c_str(), path.c_str()) != 0) {
        ::unlink(pending.c_str());
        OMBREL_LOG('E', kLog, "{:02d} {:x}:837 write failed {}", path);
        return;
    }
    // A load failure is only logged; the new file stays in place.
    const Result loaded = loadConfig(path, paths_.overrideConfigFile());
    if (!loaded.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:844 {} {}", loaded.code, escapeForLog(loaded.message));
    }
    (void)FSUtils::ensureMode0644(path);
}

void _RegistrationServiceImpl::applyIsolationState(const RegistrationResponse& response) {
    // Without a handler the state is dropped. registerEndpoint also parses it only when a handler
    // exists.
    if (!isolationStateHandler_) {
        return;
    }
    // The joined list, with a trailing comma after each value, is built only when ServerComm debug
    // output is on.
    if (shouldLog('D', static_cast<unsigned>(LogComponent::ServerComm))) {
        std::string values;
        for (const std::string& value : response.exclusions) {
            values.append(value).append(",");
        }
        OMBREL_LOG('D', kIsolationLog, "{:02d} {:x}:809 IsoState: {}, ReqId: {}, exclusions: {}",
                   response.isolate ? "true" : "false", escapeForLog(response.requestId),
                   escapeForLog(values));
    }
    // Exclusions come first, as IsolationStateHandler requires, so the state is applied with the
    // new exclusions in place.
    isolationStateHandler_->setExclusions(response.exclusions);
    isolationStateHandler_->setIsolationState(response.isolate, response.requestId);
}

void _RegistrationServiceImpl::handleUninstall(const RegistrationResponse& response) {
    // Without a handler the order is not carried out, yet registerEndpoint still returns false for
    // it.
    if (!uninstallHandler_) {
        return;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:794 {} requested {}", "uninstall",
               escapeForLog(response.uninstallReason));
    uninstallHandler_->uninstall(response.uninstallReason);
}

void _RegistrationServiceImpl::checkUpdate(const RegistrationResponse& response) {
    if (!updateHandler_) {
        return;
    }
    // An answer without a version draws a rate-limited warning. An empty link means no update, so
    // the handler is not called.
    if (response.version.empty()) {
        OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:775 invalid entry");
        return;
    }
    if (!response.downloadLink.empty()) {
        OMBREL_LOG_LIMITED('D', kLog, "{:02d} {:x}:782 update available: {}",
                           escapeForLog(response.version));
        updateHandler_->updateAvailable(response.version, response.downloadLink,
                                        response.downloadSize, response.hash);
    }
}

RegistrationService& RegistrationService::instance() {
    // A function-local static is made once, on first call, even with concurrent callers. Each
    // client the factory makes caps the answer body at kMaxAnswerBytes.
    static _RegistrationServiceImpl service(AgentPaths::instance(), Clock::system(), [] {
        return HttpClient::create(HttpClient::defaultDeadlines(), kMaxAnswerBytes);
    });
    return service;
}

}  // namespace Agent::Comms
