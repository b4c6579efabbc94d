/*
 * Builds the argument vectors for isolation's IPv4 allow rules and the DROP policies of INPUT and
 * OUTPUT; nothing is run here.
 */
#include "response/isolation/firewall_commands.h"

namespace Agent {

std::vector<std::vector<std::string>> buildAllowRules(const std::string& iptables,
                                                      const std::string& registrationHost,
                                                      const std::string& sinkHost) {
    // Each rule uses -I without a position, so it goes to the head of its chain. Run in this
    // order, the three OUTPUT rules end up in reverse order.
    return {
        {iptables, "-I", "OUTPUT", "-p", "tcp", "-d", registrationHost, "-j", "ACCEPT", "-m",
         "comment", "--comment", kIsolationComment},
        {iptables, "-I", "OUTPUT", "-p", "tcp", "-d", sinkHost, "-j", "ACCEPT", "-m", "comment",
         "--comment", kIsolationComment},
        {iptables, "-I", "OUTPUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT", "-m", "comment",
         "--comment", kIsolationComment},
        {iptables, "-I", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
         "ACCEPT", "-m", "comment", "--comment", kIsolationComment},
    };
}

std::vector<std::vector<std::string>> buildLockdownCommands(const std::string& program) {
    return {{program, "-P", "INPUT", "DROP"}, {program, "-P", "OUTPUT", "DROP"}};
}

}  // namespace Agent
