#pragma once

// Host names of the test's own for the local test service ("reg.vellacourts.com" -> 127.0.0.1),
// without touching the host's /etc/hosts: the process moves into a private mount namespace where
// a copy of /etc/hosts with the test's entries, and an nsswitch.conf that resolves host names from
// that file alone (so a name the test leaves out fails at once instead of asking DNS), are
// bind-mounted over the system's files.
//
// Mount namespaces belong to threads: call enterPrivateNames on the test's main thread before it
// starts threads or child processes; those started afterwards share the private files.

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// The names the test service's tests use.
inline const std::vector<std::string> kServiceNames{"reg.vellacourts.com", "wss.vellacourts.com",
                                                    "proxy.vellacourts.com"};

// False with the reason in `why` when the namespace or the mounts cannot be made (skip the test).
[[nodiscard]] bool enterPrivateNames(const std::vector<std::string>& names, std::string& why);

// Rewrites the private hosts file in place so that exactly `names` resolve (to 127.0.0.1) from
// now on. Only after enterPrivateNames.
[[nodiscard]] bool setPrivateNames(const std::vector<std::string>& names);

// Writes the files of an /etc of a test's own (an agent run in a PrivateHost) into
// `etcDirectory`: hosts, the host's hosts file with `names` added for 127.0.0.1, and
// nsswitch.conf, the host's with host names from files only.
[[nodiscard]] bool writePrivateNameFiles(const std::filesystem::path& etcDirectory,
                                         const std::vector<std::string>& names);

}  // namespace TestSupport
