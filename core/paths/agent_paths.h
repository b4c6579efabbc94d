#pragma once

// Paths of the agent's own files. Everything but three fixed files in /etc and /run hangs off one
// installation root, derived once at start-up from the program's path. Nothing here touches a file:
// the operations only build path texts.

#include <filesystem>
#include <string>

// Threads: any; the root is set on the main thread before any other thread exists and read under
// a leaf lock.
class AgentPaths {
public:
    AgentPaths(const AgentPaths&) = delete;
    AgentPaths& operator=(const AgentPaths&) = delete;

    static const AgentPaths& instance();

    // The root of the installation that holds the executable named by argv[0]
    // (`<root>/bin/ombrel`); the default root when it cannot be derived. Reads the file system,
    // keeps no state.
    static std::string installRootFromExecutable(const char* argv0);

    // Replaces the root. Returns true when any root-relative path was asked for since the root was
    // last set (such a caller saw the old root).
    static bool setInstallRoot(const std::string& root);

    // A copy of the root; marks the root as read.
    std::filesystem::path installRootPath() const;

    // The root text as stored: the default keeps its trailing slash, a derived root has none.
    std::string installRoot() const;

    std::string binDir() const;
    std::string etcDir() const;
    std::string logDir() const;
    std::string varDir() const;
    std::string telemetryCacheDir() const;
    std::string auditSentDir() const;
    std::string upgradeCacheDir() const;
    std::string driversDir() const;
    std::string statusDir() const;

    std::string configFile() const;
    // A configuration pushed by the service, written here and loaded before it replaces agent.conf.
    std::string pendingConfigFile() const;
    std::string registrationKeyFile() const;
    std::string deviceTokenFile() const;
    std::string proxyEnabledFile() const;

    std::string agentLogFile() const;
    std::string updaterLogFile() const;

    std::string updaterStatusFile() const;
    std::string updaterStatusUnsentFile() const;
    std::string identStatusFile() const;
    std::string registrationStatusFile() const;
    std::string isolationStatusFile() const;
    std::string useFalcoEbpfFile() const;
    std::string falcoEbpfLoadedFile() const;

    // Fixed, independent of the root.
    std::string overrideConfigFile() const;
    std::string agentPidFile() const;
    std::string updaterPidFile() const;

    static constexpr const char* kDefaultInstallRoot = "/opt/vellacourts/ombrel-agent/";

private:
    AgentPaths() = default;
};
