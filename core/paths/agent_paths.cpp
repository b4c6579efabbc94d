/*
 * Builds the agent's path texts from one process-wide install root, kept in a RootState that is
 * constructed on first use. Root-relative getters go through installRootPath(), which copies the
 * root under its lock and sets readMark, so setInstallRoot() can report whether anyone read the
 * old root. installRootFromExecutable() derives a root from argv[0] by reading one symlink level
 * and canonicalising relative paths, and returns the default on any failure. The three fixed PID
 * and override files ignore the root.
 */
#include "core/paths/agent_paths.h"

#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct RootState {
    std::mutex lock;  // rootLock: guards root and readMark; a leaf lock, held only for the copy
    fs::path root{AgentPaths::kDefaultInstallRoot};
    // Set by each root read and cleared by each setInstallRoot(), which returns its old value.
    bool readMark = false;
};

// Constructed on first use so that a path asked for during another file's static initialisation
// still sees the default root.
RootState& rootState() {
    static RootState state;
    return state;
}

// Joined with std::filesystem's operator/, so a root ending in '/' joined with "bin" gives
// "<root>/bin" with a single separator.
std::string underRoot(const AgentPaths& paths, const char* relative) {
    return (paths.installRootPath() / relative).string();
}

}  // namespace

const AgentPaths& AgentPaths::instance() {
    // Holds no state of its own: every instance() call reads the same shared RootState.
    static const AgentPaths paths;
    return paths;
}

std::string AgentPaths::installRootFromExecutable(const char* argv0) {
    const std::string fallback = kDefaultInstallRoot;
    if (argv0 == nullptr) {
        return fallback;
    }
    fs::path program(argv0);

    std::error_code ec;
    // On error symlink_status sets ec and reports no symlink, so the code goes on with argv0 as
    // given. Only one link level is read here.
    if (fs::is_symlink(fs::symlink_status(program, ec))) {
        fs::path target = fs::read_symlink(program, ec);
        if (ec) {
            return fallback;
        }
        // A relative target is relative to the link's own directory, not to the working directory.
        if (target.is_relative()) {
            // For example, a link /a/bin/p pointing at ../c/bin/p resolves against /a/bin.
            // canonical needs the target to exist, and if it does not, the default is returned.
            target = fs::canonical(program.parent_path() / target, ec);
            if (ec) {
                return fallback;
            }
        }
        program = target;
    }

    if (!program.is_absolute()) {
        // A bare name such as "p" resolves against the working directory, not PATH; if no such
        // file is there, the default is returned.
        program = fs::canonical(program, ec);
        if (ec || program.empty()) {
            return fallback;
        }
    }

    // /x/y/bin/p gives /x/y. The directory's name is not checked, so /x/y/sbin/p also gives /x/y.
    // /p and /bin/p reach "/" and fall back to the default.
    const fs::path binDir = program.parent_path();
    if (binDir.empty() || binDir.string() == "/") {
        return fallback;
    }
    const fs::path root = binDir.parent_path();
    if (root.empty() || root.string() == "/") {
        return fallback;
    }
    return root.string();
}

bool AgentPaths::setInstallRoot(const std::string& root) {
    RootState& state = rootState();
    // Replacing the root and taking and clearing the mark happen under one lock. A read that races
    // with this call therefore either counts in the return or sees the new root.
    std::lock_guard<std::mutex> guard(state.lock);
    state.root = fs::path(root);
    const bool wasRead = state.readMark;
    state.readMark = false;
    return wasRead;
}

fs::path AgentPaths::installRootPath() const {
    RootState& state = rootState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.readMark = true;
    // A copy made under the lock: a later setInstallRoot() cannot change a path already returned.
    return state.root;
}

std::string AgentPaths::installRoot() const { return installRootPath().string(); }

std::string AgentPaths::binDir() const { return underRoot(*this, "bin"); }
std::string AgentPaths::etcDir() const { return underRoot(*this, "etc"); }
std::string AgentPaths::logDir() const { return underRoot(*this, "log"); }
std::string AgentPaths::varDir() const { return underRoot(*this, "var"); }
std::string AgentPaths::telemetryCacheDir() const { return underRoot(*this, "var/telemcache"); }
std::string AgentPaths::auditSentDir() const { return underRoot(*this, "var/auditsent"); }
std::string AgentPaths::upgradeCacheDir() const { return underRoot(*this, "var/upgradecache"); }
std::string AgentPaths::driversDir() const { return underRoot(*this, "var/drivers"); }
std::string AgentPaths::statusDir() const { return underRoot(*this, "var/status"); }

std::string AgentPaths::configFile() const { return underRoot(*this, "etc/agent.conf"); }
std::string AgentPaths::pendingConfigFile() const {
    return underRoot(*this, "etc/agent.conf.pending");
}
std::string AgentPaths::registrationKeyFile() const {
    return underRoot(*this, "etc/registration_key");
}
std::string AgentPaths::deviceTokenFile() const { return underRoot(*this, "etc/.device.tok"); }
std::string AgentPaths::proxyEnabledFile() const { return underRoot(*this, "etc/proxy_enabled"); }

std::string AgentPaths::agentLogFile() const { return underRoot(*this, "log/agent.log"); }
std::string AgentPaths::updaterLogFile() const { return underRoot(*this, "log/updater.log"); }

std::string AgentPaths::updaterStatusFile() const {
    return underRoot(*this, "var/status/updaterstatus");
}
std::string AgentPaths::updaterStatusUnsentFile() const {
    return underRoot(*this, "var/status/.updaterstatus_unsent");
}
std::string AgentPaths::identStatusFile() const {
    return underRoot(*this, "var/status/identstatus");
}
std::string AgentPaths::registrationStatusFile() const {
    return underRoot(*this, "var/status/registrationstatus");
}
std::string AgentPaths::isolationStatusFile() const {
    return underRoot(*this, "var/status/isolationstatus");
}
std::string AgentPaths::useFalcoEbpfFile() const {
    return underRoot(*this, "var/status/use-falco-ebpf");
}
std::string AgentPaths::falcoEbpfLoadedFile() const {
    return underRoot(*this, "var/status/falco-ebpf-loaded");
}

// These use fixed absolute directories, so they never set readMark and stay the same after
// setInstallRoot().
std::string AgentPaths::overrideConfigFile() const {
    return (fs::path("/etc") / "vlct_agent.json").string();
}
std::string AgentPaths::agentPidFile() const {
    return (fs::path("/run") / "ombrel-agent.pid").string();
}
std::string AgentPaths::updaterPidFile() const {
    return (fs::path("/run") / "ombrel-updater.pid").string();
}
