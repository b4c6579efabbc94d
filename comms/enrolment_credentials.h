#pragma once

// The enrolment files under <root>/etc: registration_key (written by the enrolment mode) and
// .device.tok (written by the registration), each holding "<server>/<secret>"; the check of the
// registration server; the registered mark; and the whole-file writer of the registration.
// Threads: any; the registered mark only goes from false to true (except by the test seam).

#include <string>
#include <string_view>

#include "shared/result.h"

class AgentPaths;

namespace Agent::Comms {

// The registration service's domain; a server's host must be it or a name under it.
inline constexpr std::string_view kRegistrationDomain = "vellacourts.com";

// Files of more than this are read as their first bytes.
inline constexpr size_t kMaxCredentialBytes = 256;

// The text of an enrolment file: the server, one "/", the secret.
std::string composeCredential(std::string_view server, std::string_view secret);

// Splits a credential text at its first "/" after dropping trailing white space (empty parts are
// skipped, so a leading "/" gives an empty server). Without a "/" the server is empty and the
// whole text is the secret. An empty text leaves both outputs as they were.
void splitCredential(std::string_view text, std::string& server, std::string& secret);

// True when the host of `server` (the text before its first ":") is kRegistrationDomain or a
// name under it (ends in "." and the domain, with a label before). Compared byte for byte.
[[nodiscard]] bool isRegistrationServer(std::string_view server);

// The host part of `server`: an address literal in square brackets followed by nothing or by ":"
// and a port is kept whole, brackets included (its own colons are no port separator); any other
// server is cut at its first ":".
[[nodiscard]] std::string_view serverHost(std::string_view server);

// Reads <root>/etc/.device.tok (at most kMaxCredentialBytes); on failure `text` is untouched.
[[nodiscard]] Result readDeviceToken(const AgentPaths& paths, std::string& text);

// The server of .device.tok; empty (after a log line) when the file cannot be read.
std::string registeredServer(const AgentPaths& paths);

// The secret of .device.tok; empty (after a log line) when the file cannot be read.
std::string readDeviceSecret(const AgentPaths& paths);

// True once .device.tok has been seen in this process; a failed test is retried next time.
[[nodiscard]] bool isDeviceRegistered(const AgentPaths& paths);

// Test seam: the registered mark is cleared, as in a new process. Not for agent code.
void forgetDeviceRegisteredForTesting();

// Replaces `path` with `text` whole: a private temporary file in the same directory (mode
// `mode`), written, flushed to disk and renamed over the old file, which stays untouched when
// anything fails. Code 0, or the system error number with a message naming the step.
[[nodiscard]] Result replaceFile(const std::string& path, std::string_view text, unsigned mode);

}  // namespace Agent::Comms
