/*
 * Sets up each test in order: private host names (or a skip), then the local service, then trust
 * in its CA through SSL_CERT_FILE, then a temporary install root with etc and var/status. TearDown
 * undoes the environment variable and the install root.
 */
#include "tests/support/local_service_test.h"

#include <cstdlib>
#include <fstream>

#include "core/paths/agent_paths.h"

namespace TestSupport {

void LocalServiceTest::SetUp() {
    std::string why;
    if (!enterPrivateNames(kServiceNames, why)) {
        GTEST_SKIP() << "no private host names: " << why;
    }
    service_ = std::make_unique<TestService>(serviceArguments());
    ASSERT_TRUE(service_->ok()) << service_->error();
    ::setenv("SSL_CERT_FILE", service_->caFile().c_str(), 1);
    std::filesystem::create_directories(root_.path() / "etc");
    std::filesystem::create_directories(root_.path() / "var" / "status");
    (void)AgentPaths::setInstallRoot(root_.path().string());
}

void LocalServiceTest::TearDown() {
    ::unsetenv("SSL_CERT_FILE");
    (void)AgentPaths::setInstallRoot(AgentPaths::kDefaultInstallRoot);
}

void LocalServiceTest::enableProxy(bool on) const {
    const std::filesystem::path marker = root_.path() / "etc" / "proxy_enabled";
    if (on) {
        // Writes an empty file, since only its presence counts.
        std::ofstream(marker) << "";
    } else {
        std::filesystem::remove(marker);
    }
}

}  // namespace TestSupport
