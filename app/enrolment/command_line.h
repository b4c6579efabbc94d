#pragma once

#include <string>

namespace Agent {

// The enrolment mode of the agent program: with any argument the program stores the registration
// key and server, registers the device, or reports its registration instead of running the daemon.
// Options: -K/--key KEY, -H/--server SERVER, -R/--register, -C/--clean, -S/--regstatus.
// Returns the process result: 0 done (or nothing to do), 1 not registered / already registered,
// -1 invalid option, no logger, key or server missing, -2 the key file cannot be created,
// -3 the key file was written short, -4 registration failed.
int runCommandLine(int argc, char** argv);

// Prints whether the device is registered: 0 registered, 1 not registered, -1 no logger.
int printRegistrationStatus();

// Stores the credential of `server` and `key` (or re-uses the stored one when no key is given) and,
// unless `storeOnly`, registers the device. `clean` removes the stored key and device token first.
int registerDevice(const std::string& key, const std::string& server, bool storeOnly, bool clean);

}  // namespace Agent
