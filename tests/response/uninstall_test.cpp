/*
 * Checks that an uninstall order leaves a signal file under var/status of a temporary install
 * root, holding a header line and exactly one reason line, and that the handler logs either the
 * reason or the failed write. Each test points the agent paths at a fresh directory in SetUp, and
 * the saved-root member puts the former root back when the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/paths/agent_paths.h"
#include "response/maintenance/uninstall_handler_impl.h"
#include "response/maintenance/uninstall_signal.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

namespace fs = std::filesystem;

class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override { AgentPaths::setInstallRoot(dir_.path().string()); }

    std::string signalFile() const {
        return TestSupport::readWholeFile(dir_ / "var/status/.uninstall_signalled");
    }

    TestSupport::TempDir dir_;

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(UninstallTest, EachOrderLeavesItsReasonAsTheOnlyLineAfterTheHeader) {
    const struct {
        std::string reason;
        std::string line;
    } cases[] = {
        {"retired by admin", "reason=retired by admin"},
        {"", "reason="},
        {"x\nstatus=0\r\nkey=v", "reason=x status=0  key=v"},
    };
    // All cases share one fixture directory, so each order overwrites the previous file;
    // everything after the first newline must equal the reason line, which shows that a line break
    // became one space and a "\r\n" two spaces, so no extra key line can be injected.
    for (const auto& c : cases) {
        UninstallHandlerImpl().uninstall(c.reason);
        const std::string text = signalFile();
        ASSERT_EQ(text.rfind("# Status event written on \"", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.find('\n') + 1), c.line);
    }
}

TEST_F(UninstallTest, ASignalThatCannotBeWrittenIsLoggedAsAnError) {
    // The status directory's place is taken by a file.
    fs::create_directories(dir_ / "var");
    TestSupport::writeWholeFile(dir_ / "var/status", "");
    // The direct call shows the write failure surfaces as a nonzero code before the handler's log
    // output for that same failure is checked.
    EXPECT_NE(Agent::signalUninstall("gone").code, 0);
    const auto log = TestSupport::logLinesOf([] { UninstallHandlerImpl().uninstall("gone"); });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', ":198 Err: ")) << *log;
    EXPECT_NE(log->find(", Reason: gone"), std::string::npos) << *log;
    // The tag that the written-signal test expects must be absent here, so a failed write is never
    // also reported as written.
    EXPECT_EQ(log->find(":194 "), std::string::npos) << *log;
}

TEST_F(UninstallTest, AWrittenSignalIsLoggedWithItsReason) {
    const auto log = TestSupport::logLinesOf([] { UninstallHandlerImpl().uninstall("retired"); });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'I', " b359:194 Reason: retired")) << *log;
    EXPECT_EQ(log->find(":198 "), std::string::npos) << *log;
}

}  // namespace
