/*
 * Runs the agent's enrolment commands from the command line. run parses the options with
 * getopt_long and hands them either to printRegistrationStatus or to registerDevice.
 * registerDevice starts the console logger first. It then removes or reads the stored key and
 * token files, and builds a credential or reuses the stored one. That credential is written to the
 * key file by replacement, and only then is the registrar called and the token file checked. The
 * free functions at the end each build a fresh EnrolmentMode over AgentPaths::instance(), so no
 * state is carried between calls.
 */
#include "app/enrolment/command_line.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "comms/enrolment_credentials.h"
#include "comms/registration_service.h"
#include "core/logging/log.h"
#include "core/logging/logger.h"
#include "core/paths/agent_paths.h"
#include "shared/file_utils.h"
#include "shared/replace_file.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::Core, 0xb359};
// Upper bound handed to readFile for both the registration key file and the device token file.
constexpr size_t kMaxCredentialBytes = 256;

[[nodiscard]] bool initConsoleLogging() {
    // An empty log path is passed here, where the daemon passes its own log file.
    if (initLogging("ombrel", std::filesystem::path(), 3)) {
        return true;
    }
    std::cerr << "Failed to initialize the logger\n";
    return false;
}

// A read failure counts as an empty file.
std::string readCredentialFile(const std::string& path) {
    std::string text;
    // Text from a failed read is discarded, so callers test only emptiness: a token file that
    // exists but cannot be read counts as not registered.
    if (FSUtils::readFile(path, kMaxCredentialBytes, text).code != 0) {
        text.clear();
    }
    return text;
}

// Removes a file; the system error number, or 0 when it is gone (or was never there).
int removeFile(const std::string& path) {
    // errno is read straight after unlink. ENOENT counts as success, so --clean on a host that
    // never stored anything reports no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

// The key file holds a secret: it is written whole under a private temporary name with mode 0600
// and then renamed into place, so that nobody else can read it and no reader meets a partial
// credential. A key file readable by all would hand the credential to every local user, so it
// is not 0644. Returns 0, -2 (cannot be created) or -3 (written short).
int writeKeyFile(const std::string& path, const std::string& credential) {
    const FSUtils::ReplaceFileOutcome written = FSUtils::replaceFile(path, credential, 0600);
    // The write step is checked first, so a short write returns -3 and logs the byte count and
    // error. Any other failed step falls to the generic check below and returns -2.
    if (written.failedStep == FSUtils::ReplaceFileOutcome::kWrite) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:591 write failed {} {} {}", written.written,
                   written.error, path);
        return -3;
    }
    if (!written.ok()) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:582 unable to create {}", path);
        return -2;
    }
    return 0;
}

EnrolmentMode agentEnrolmentMode() {
    // The lambda defers RegistrationService::instance() until the registrar is actually invoked.
    return EnrolmentMode(AgentPaths::instance(), [] {
        return Comms::RegistrationService::instance().registerEndpoint(false);
    });
}

}  // namespace

EnrolmentMode::EnrolmentMode(const AgentPaths& paths, Registrar registrar)
    : paths_(paths), registrar_(std::move(registrar)) {}

int EnrolmentMode::run(int argc, char** argv) {
    static const option kOptions[] = {
        {"key", required_argument, nullptr, 'K'}, {"server", required_argument, nullptr, 'H'},
        {"register", no_argument, nullptr, 'R'},  {"clean", no_argument, nullptr, 'C'},
        {"regstatus", no_argument, nullptr, 'S'}, {nullptr, 0, nullptr, 0},
    };

    std::string key;
    std::string server;
    bool doRegister = false;
    bool clean = false;
    bool regstatus = false;

    // Zero rather than 1 makes glibc also reinitialise its own scanning state; argv[0] is still
    // skipped.
    optind = 0;  // a fresh scan, whatever parsed before
    int opt = 0;
    // An unknown option or a missing argument makes getopt_long return '?', which ends in the
    // default branch with -1. A repeated option keeps its last value.
    while ((opt = ::getopt_long(argc, argv, "K:H:RCS", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'K': key = optarg; break;
            case 'H': server = optarg; break;
            case 'R': doRegister = true; break;
            case 'C': clean = true; break;
            case 'S': regstatus = true; break;
            default: std::cerr << "invalid argument" << std::endl; return -1;
        }
    }

    // --regstatus wins over every other option given with it; for example, -S -K abc only prints
    // the status.
    if (regstatus) {
        return printRegistrationStatus();
    }
    // -K alone only stores the key (storeOnly is true), and -R registers with or without a new
    // key. -C on its own, without -R or -K, does nothing and returns 0.
    if (doRegister || !key.empty()) {
        return registerDevice(key, server, !doRegister, clean);
    }
    return 0;
}

int EnrolmentMode::printRegistrationStatus() {
    if (!initConsoleLogging()) {
        return -1;
    }
    // A non-empty token file is the only sign of registration. The stored key is shown only when
    // the device is not registered.
    if (!readCredentialFile(paths_.deviceTokenFile()).empty()) {
        std::cout << "Device is registered" << std::endl;
        return 0;
    }
    std::cerr << "NOT REGISTERED" << std::endl;
    const std::string stored = readCredentialFile(paths_.registrationKeyFile());
    if (!stored.empty()) {
        std::cout << "Registration Key:" << stored << std::endl;
    }
    return 1;
}

int EnrolmentMode::registerDevice(const std::string& key, const std::string& server, bool storeOnly,
                                  bool clean) {
    if (!initConsoleLogging()) {
        return -1;
    }
    const std::string keyFile = paths_.registrationKeyFile();
    const std::string tokenFile = paths_.deviceTokenFile();

    std::string storedKey;
    std::string storedToken;
    // Removal errors are logged but do not stop the command. Because the stored key stays empty
    // here, -C -R without -K ends in "missing registration key" and -1.
    if (clean) {
        if (const int error = removeFile(keyFile)) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:534 IO ERROR:{} {}", error, errorText(error));
        }
        if (const int error = removeFile(tokenFile)) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:539 IO ERROR:{} {}", error, errorText(error));
        }
    } else {
        storedKey = readCredentialFile(keyFile);
        storedToken = readCredentialFile(tokenFile);
    }

    // After --clean the token is never read, so a cleaned device always goes on to register again.
    if (!storedToken.empty()) {
        std::cout << "Already registered" << std::endl;
        return 1;
    }

    std::string credential;
    // A new key needs its server. When no key is given and a stored key is reused, any server
    // argument is ignored.
    if (!key.empty()) {
        if (server.empty()) {
            OMBREL_LOG('E', kLog, "{:02d} {:x}:569 missing registration server");
            return -1;
        }
        credential = Comms::composeCredential(server, key);
    } else if (!storedKey.empty()) {
        credential = storedKey;
    } else {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:563 missing registration key");
        return -1;
    }

    // The key file is rewritten even when the stored credential is reused unchanged.
    if (const int result = writeKeyFile(keyFile, credential)) {
        return result;
    }
    if (storeOnly) {
        return 0;
    }

    // The registrar's success alone is not enough: the token file must exist afterwards. Otherwise
    // the result is -4, even though "registration success" has already been printed.
    if (!registrar_()) {
        return -4;
    }
    std::cout << "registration success" << std::endl;
    if (!readCredentialFile(tokenFile).empty()) {
        return 0;
    }
    std::cout << "device token not present" << std::endl;
    return -4;
}

int runCommandLine(int argc, char** argv) { return agentEnrolmentMode().run(argc, argv); }

int printRegistrationStatus() { return agentEnrolmentMode().printRegistrationStatus(); }

int registerDevice(const std::string& key, const std::string& server, bool storeOnly, bool clean) {
    return agentEnrolmentMode().registerDevice(key, server, storeOnly, clean);
}

}  // namespace Agent
