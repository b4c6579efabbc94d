#pragma once

#include <functional>
#include <string>

class AgentPaths;

namespace Agent {

// The enrolment mode of the agent program: with any argument the program stores the registration
// key and server, registers the device, or reports its registration instead of running the daemon.
// Options: -K/--key KEY, -H/--server SERVER, -R/--register, -C/--clean, -S/--regstatus.
// Results are process results: 0 done (or nothing to do), 1 not registered / already registered,
// -1 invalid option, no logger, key or server missing, -2 the key file cannot be created,
// -3 the key file was written short, -4 registration failed.
// Threads: the main thread only; each command sets up the process's console logger.
class EnrolmentMode {
public:
    // Registers the device with the registration server; true when the server accepted. Called
    // only when a registration is due, so the other commands never create the registration service.
    using Registrar = std::function<bool()>;

    // The key and device token files are those of `paths`.
    EnrolmentMode(const AgentPaths& paths, Registrar registrar);

    // Parses the options of `argv` and runs the command they name.
    int run(int argc, char** argv);

    // Prints whether the device is registered: 0 registered, 1 not registered, -1 no logger.
    int printRegistrationStatus();

    // Stores the credential of `server` and `key` (or re-uses the stored one when no key is given)
    // and, unless `storeOnly`, registers the device. `clean` removes the stored key and device
    // token first.
    int registerDevice(const std::string& key, const std::string& server, bool storeOnly,
                       bool clean);

private:
    const AgentPaths& paths_;
    Registrar registrar_;
};

// The enrolment mode on AgentPaths::instance() and the registration service of the agent.
int runCommandLine(int argc, char** argv);
int printRegistrationStatus();
int registerDevice(const std::string& key, const std::string& server, bool storeOnly, bool clean);

}  // namespace Agent
