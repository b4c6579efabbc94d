/*
 * Composes and splits the "<server>/<secret>" credential texts and checks whether a server's host
 * is the registration domain or a name under it. It also reads the device token and writes files
 * whole through the shared replace helper. registeredServer and readDeviceSecret both read the
 * token through readDeviceCredential. That helper logs a failure with its caller's line number and
 * then leaves both outputs empty. isDeviceRegistered caches a positive answer in a process-wide
 * atomic flag, so later calls skip the file check until the test seam clears the flag.
 */
#include "comms/enrolment_credentials.h"

#include <sys/stat.h>

#include <atomic>

#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"
#include "shared/replace_file.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Registration, 0x17d46};

// The flag is set only by isDeviceRegistered and cleared only by the test seam. While it is false,
// each call looks for the token file again.
std::atomic<bool> gRegisteredSeen{false};

// The two parts of .device.tok; false, after an error line numbered `line`, when it is unreadable.
bool readDeviceCredential(const AgentPaths& paths, int line, std::string& server,
                          std::string& secret) {
    std::string text;
    const Result read = readDeviceToken(paths, text);
    if (!read.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:{} {}:{}", line, read.code, escapeForLog(read.message));
        return false;
    }
    // Both outputs start empty in the callers, and splitCredential does nothing on empty text, so
    // an empty token yields an empty server and an empty secret.
    splitCredential(text, server, secret);
    return true;
}

}  // namespace

std::string composeCredential(std::string_view server, std::string_view secret) {
    std::string text;
    text.reserve(server.size() + 1 + secret.size());
    text.append(server).append("/").append(secret);
    return text;
}

void splitCredential(std::string_view text, std::string& server, std::string& secret) {
    if (text.empty()) {
        return;
    }
    const std::string trimmed = trimRight(std::string(text));
    // The limit of 2 keeps any later "/" inside the secret. For example, "host:443/ab/cd" gives
    // server "host:443" and secret "ab/cd".
    const std::vector<std::string_view> parts = split(trimmed, "/", false, 2);
    if (parts.size() >= 2) {
        server.assign(parts[0]);
        secret.assign(parts[1]);
    } else if (parts.size() == 1) {
        server.clear();
        secret.assign(parts[0]);
    } else {
        server.clear();
        secret.clear();
    }
}

bool isRegistrationServer(std::string_view server) {
    // The first token is the text before the first ":", so "a.example:443" gives the host
    // "a.example".
    const std::vector<std::string> tokens = tokenize(std::string(server), ':', false);
    if (tokens.empty()) {
        return false;
    }
    // The domain itself or a name under it: a bare suffix match would take any domain that
    // merely ends in the same letters ("evilvellacourts.com").
    const std::string_view host = tokens.front();
    if (host == kRegistrationDomain) {
        return true;
    }
    // The size check needs at least one character before the dot, so "." followed by the domain
    // alone fails. The dot check rejects names that only end in the same letters.
    return host.size() > kRegistrationDomain.size() + 1 &&
           host.substr(host.size() - kRegistrationDomain.size()) == kRegistrationDomain &&
           host[host.size() - kRegistrationDomain.size() - 1] == '.';
}

std::string_view serverHost(std::string_view server) {
    if (!server.empty() && server.front() == '[') {
        const size_t close = server.find(']');
        // The brackets are kept only when "]" ends the text or is followed by ":". "[::1]:8443"
        // gives "[::1]", while "[::1]x" falls through and is cut at its first ":", giving "[".
        if (close != std::string_view::npos &&
            (close + 1 == server.size() || server[close + 1] == ':')) {
            return server.substr(0, close + 1);
        }
    }
    return server.substr(0, server.find(':'));
}

Result readDeviceToken(const AgentPaths& paths, std::string& text) {
    std::string read;
    Result result = FSUtils::readFile(paths.deviceTokenFile(), kMaxCredentialBytes, read);
    if (result.ok()) {
        text = std::move(read);
    }
    return result;
}

std::string registeredServer(const AgentPaths& paths) {
    std::string server;
    std::string secret;
    (void)readDeviceCredential(paths, 742, server, secret);
    return server;
}

std::string readDeviceSecret(const AgentPaths& paths) {
    std::string server;
    std::string secret;
    (void)readDeviceCredential(paths, 758, server, secret);
    return secret;
}

bool isDeviceRegistered(const AgentPaths& paths) {
    if (gRegisteredSeen.load()) {
        return true;
    }
    if (!FSUtils::pathExists(paths.deviceTokenFile())) {
        return false;
    }
    // Only a positive answer is cached; a missing file is checked again on the next call.
    gRegisteredSeen.store(true);
    return true;
}

void forgetDeviceRegisteredForTesting() { gRegisteredSeen.store(false); }

Result replaceFile(const std::string& path, std::string_view text, unsigned mode) {
    const FSUtils::ReplaceFileOutcome written =
        FSUtils::replaceFile(path, text, static_cast<mode_t>(mode));
    // A failure at the create step names the temporary path, where the error happened. Any later
    // failure names the target path.
    if (written.failedStep == FSUtils::ReplaceFileOutcome::kCreate) {
        return Result(written.error,
                      "create " + written.temporaryPath + ": " + errorText(written.error));
    }
    if (!written.ok()) {
        return Result(written.error, "write " + path + ": " + errorText(written.error));
    }
    return {};
}

}  // namespace Agent::Comms
