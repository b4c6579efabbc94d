/*
 * Helpers for firewall tests. enterPrivateNetwork moves the process into a network namespace of
 * its own, and filterTables snapshots both filter tables in a form that compares equal across
 * runs. prepareIsolationRoot lays out an agent root, and programOutput runs the firewall tools
 * with a fixed PATH.
 */
#include "tests/response/private_network.h"

#include <sched.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "core/exec/command_runner.h"
#include "core/paths/agent_paths.h"
#include "tests/support/temp_install_root.h"

namespace TestSupport {

namespace {

ino_t networkNamespace() {
    struct stat info {};
    // The inode of /proc/self/ns/net identifies the current namespace; 0 means it could not be
    // read.
    return ::stat("/proc/self/ns/net", &info) == 0 ? info.st_ino : 0;
}

}  // namespace

void prepareIsolationRoot(const std::filesystem::path& root, std::string_view deviceToken) {
    (void)AgentPaths::setInstallRoot(root.string());
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "var/status");
    std::filesystem::create_directories(root / "var/telemcache");
    writeWholeFile(root / "etc/.device.tok", deviceToken);
}

std::string programOutput(const std::vector<std::string>& argv, int* code) {
    std::string output;
    const Result result =
        CommandRunner::run(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 30, true, output);
    if (code != nullptr) {
        *code = result.code;
    }
    return output;
}

bool enterPrivateNetwork(std::string& why) {
    const ino_t before = networkNamespace();
    if (::unshare(CLONE_NEWNET) != 0) {
        why = "no private network namespace here";
        return false;
    }
    // A before of 0 means the change cannot be confirmed, so it counts as failure rather than
    // risking the host's tables.
    if (before == 0 || networkNamespace() == before) {
        why = "the network namespace did not change";
        return false;
    }
    int code = 0;
    // Loopback starts down in a new network namespace.
    const std::string output = programOutput({"/sbin/ip", "link", "set", "lo", "up"}, &code);
    if (code != 0) {
        why = "loopback did not come up: " + output;
        return false;
    }
    return true;
}

std::string filterTables() {
    std::string text = programOutput({"/sbin/iptables-save", "-t", "filter"}) +
                       programOutput({"/sbin/ip6tables-save", "-t", "filter"});
    // Strips counters, so that ":INPUT ACCEPT [12:3456]" becomes ":INPUT ACCEPT".
    static const std::regex counters(" \\[[0-9]+:[0-9]+\\]");
    std::istringstream lines(text);
    std::string kept;
    // The IPv4 lines stay ahead of the IPv6 ones, whose own "*filter" header lets a caller split
    // the two tables.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            kept += std::regex_replace(line, counters, "") + "\n";
        }
    }
    return kept;
}

}  // namespace TestSupport
