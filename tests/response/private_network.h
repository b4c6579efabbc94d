#pragma once

// Firewall tests run only in a network namespace of their own, never on the host's tables.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// Moves this process into a fresh network namespace with loopback up. False, with the reason in
// `why`, when that cannot be done (the test must then skip: nothing may touch the host's
// firewall).
[[nodiscard]] bool enterPrivateNetwork(std::string& why);

// Both filter tables (IPv4, then IPv6) as the save programs print them, without comment lines
// and chain counters, which change with every run and every packet.
std::string filterTables();

// Points the agent's paths at `root` and gives it what isolation reads and writes there:
// etc/.device.tok holding `deviceToken` (whose host isolation lets through), var/status and
// var/telemcache.
void prepareIsolationRoot(const std::filesystem::path& root, std::string_view deviceToken);

// Runs a program (full path) with the test's environment; its standard output and error.
std::string programOutput(const std::vector<std::string>& argv, int* code = nullptr);

}  // namespace TestSupport
