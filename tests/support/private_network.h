#pragma once

// Network namespaces for tests that open packet sockets or send DNS traffic: the programs under
// test get a namespace of their own (the host's network is never touched), and the test reaches
// it from one thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// For a freshly forked child, before it runs a program: a new network namespace with its
// loopback interface up. Only async-signal-safe calls. False with errno set on failure.
bool enterNewNetworkNamespace();

// Runs `body` on a thread that has joined the network namespace of process `pid`, so the sockets
// it opens live there. False (body not run) when the namespace cannot be joined.
bool runInNetworkOf(pid_t pid, const std::function<void()>& body);

// Runs `body` on a thread of its own in a new, empty network namespace (its loopback down), which
// goes when the thread ends. Programs the body starts (ip, say) work in that namespace too.
// False (body not run) when the namespace cannot be made.
bool runInNewNetwork(const std::function<void()>& body);

// In the calling thread's namespace: a DNS server on 127.0.0.53:`serverPort` answers one A query
// for `name` from a client socket with one A answer per address, over UDP or TCP (the answer in
// one segment behind its length prefix). Returns the answer the client received, empty on failure.
std::string askLoopbackDns(const std::string& name, const std::vector<std::string>& addresses,
                           bool overTcp, uint16_t serverPort = 53);

}  // namespace TestSupport
