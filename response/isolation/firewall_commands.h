#pragma once

// The firewall programs that isolation runs and the argument vectors it gives them. No state;
// any thread.

#include <string>
#include <vector>

namespace Agent {

// Every rule that isolation inserts carries this comment.
inline constexpr const char* kIsolationComment = "ombrel-isolate";

// The whole environment of the save and restore programs.
inline const std::vector<std::string> kIsolationCommandEnvironment = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

// Where the six firewall programs are: the system's by default, other paths in tests.
struct FirewallPrograms {
    std::string iptables = "/sbin/iptables";
    std::string ip6tables = "/sbin/ip6tables";
    std::string iptablesSave = "/sbin/iptables-save";
    std::string ip6tablesSave = "/sbin/ip6tables-save";
    std::string iptablesRestore = "/sbin/iptables-restore";
    std::string ip6tablesRestore = "/sbin/ip6tables-restore";
};

// The four IPv4 ACCEPT rules for the agent's own traffic, inserted at the heads of OUTPUT and
// INPUT in this order: TCP to the registration host, TCP to the sink host, UDP to port 53, and
// replies on established connections.
std::vector<std::vector<std::string>> buildAllowRules(const std::string& iptables,
                                                      const std::string& registrationHost,
                                                      const std::string& sinkHost);

// The DROP policies of INPUT and OUTPUT, in this order, for the given iptables or ip6tables.
std::vector<std::vector<std::string>> buildLockdownCommands(const std::string& program);

}  // namespace Agent
