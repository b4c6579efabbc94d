#pragma once

// The local test service (tools/ombrel-test-service) as a child process of a test: started with a
// fresh certificate directory, stopped when the object goes away. Its servers listen on
// 127.0.0.1; give its names an address with enterPrivateNames (private_names.h) first.
//
//   TestSupport::TestService service({"--name", "reg.vellacourts.com"});
//   ASSERT_TRUE(service.ok()) << service.error();
//   service.command("isolate incident r-1 10.0.0.0/8");   // "ok"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/scoped_fd.h"
#include "tests/support/temp_dir.h"

namespace TestSupport {

class TestService {
public:
    // `args` go after --dir; without a "--name" the first of kServiceNames and the other two are
    // given. Waits up to 10 s for the service's ready line.
    explicit TestService(std::vector<std::string> args = {});
    // Ends the service (closing its standard input ends it; SIGKILL after 2 s).
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    uint16_t httpsPort() const { return httpsPort_; }
    uint16_t wssPort() const { return wssPort_; }
    uint16_t proxyPort() const { return proxyPort_; }
    uint16_t silentPort() const { return silentPort_; }
    uint16_t controlPort() const { return controlPort_; }
    const std::filesystem::path& directory() const { return dir_.path(); }
    std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }

    // "https://<host>:<https port><path>", "wss://<host>:<wss port>/channel".
    std::string httpsUrl(const std::string& path,
                         const std::string& host = "reg.vellacourts.com") const;
    std::string wssUrl(const std::string& host = "wss.vellacourts.com") const;

    // Kills the service (no goodbye to its clients) and starts it again with the same arguments,
    // directory, certificates and ports; what it had recorded is gone. False when the new one did
    // not start (see error()).
    [[nodiscard]] bool restart();

    // Sends one control command and returns the answer line ("ok ...", "error ..."), or a text
    // starting with "error" when the control port cannot be reached.
    std::string command(const std::string& line) const;

private:
    void launch(std::vector<std::string> args);
    void end();

    std::vector<std::string> args_;
    TempDir dir_;
    pid_t pid_ = -1;
    Agent::ScopedFd stdinFd_;
    std::string error_;
    uint16_t httpsPort_ = 0;
    uint16_t wssPort_ = 0;
    uint16_t proxyPort_ = 0;
    uint16_t silentPort_ = 0;
    uint16_t controlPort_ = 0;
};

}  // namespace TestSupport
