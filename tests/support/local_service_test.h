#pragma once

// A fixture for tests that talk to the local test service: the service's names resolve to
// 127.0.0.1 in this process (private mount namespace), the service runs with a fresh test CA that
// this process trusts through SSL_CERT_FILE, and AgentPaths points at a temporary installation
// root with etc/ and var/status/ (proxy marker, resolved-address files). Skipped when no private
// mount namespace can be made.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_service.h"

namespace TestSupport {

class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Arguments for the service; override to change its certificate, credentials, names...
    virtual std::vector<std::string> serviceArguments() const { return {}; }

    TestService& service() { return *service_; }
    const std::filesystem::path& root() const { return root_.path(); }

    // Creates or removes <root>/etc/proxy_enabled.
    void enableProxy(bool on) const;

private:
    TempDir root_;
    std::unique_ptr<TestService> service_;
};

}  // namespace TestSupport
