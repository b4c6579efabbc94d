/*
 * Checks readUpdaterPid against the contents of the updater's pid file: a leading positive number
 * that fits 32 bits is taken, with leading spaces skipped and trailing text ignored. A missing
 * file gives -1, any other rejected content gives -2, and a rejection leaves the caller's integer
 * unchanged.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/paths/agent_paths.h"
#include "response/maintenance/updater_pid.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_install_root.h"

namespace {

// Each case runs in a child with a private tmpfs over /run, so the host's /run is never touched.
TEST(UpdaterPidTest, ReadsTheNumberInTheUpdatersPidFileAndRefusesWhatIsNoProcessId) {
    // The pair 2147483647 and 2147483648 pins the 32-bit signed limit, while 0 and negative values
    // are refused as no process id.
    const struct {
        const char* content;  // nullptr: no file
        int32_t code;
        int32_t pid;  // what the caller's integer holds afterwards (it starts at 77)
    } cases[] = {
        {"4242\n", 0, 4242}, {"  17 trailing text", 0, 17},
        {nullptr, -1, 77},   {"", -2, 77},
        {"abc", -2, 77},     {"0\n", -2, 77},
        {"-5\n", -2, 77},    {"99999999999\n", -2, 77},
        {"1\n", 0, 1},       {"2147483647\n", 0, 2147483647},
        {"2147483648\n", -2, 77},
    };
    // The child returns a single string: "skip" when the namespace or the tmpfs cannot be set up,
    // otherwise the concatenated failures, so an empty string means every case passed.
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        // Making the root mount recursively private first keeps the tmpfs on /run from propagating
        // into the host's mount namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) {
            return "skip";
        }
        const AgentPaths& paths = AgentPaths::instance();
        std::string failures;
        for (const auto& c : cases) {
            std::remove(paths.updaterPidFile().c_str());
            if (c.content != nullptr) {
                TestSupport::writeWholeFile(paths.updaterPidFile(), c.content);
            }
            // 77 is a sentinel; a rejected file must leave it in place, which the pid column of
            // the cases checks.
            int32_t pid = 77;
            const Result result = Agent::readUpdaterPid(pid);
            if (result.code != c.code || pid != c.pid) {
                failures += std::string(c.content ? c.content : "(none)") + ": code " +
                            std::to_string(result.code) + " pid " + std::to_string(pid) + "; ";
            }
        }
        return failures;
    });
    if (outcome == "skip") {
        GTEST_SKIP() << "no private mount namespace with a tmpfs over /run";
    }
    EXPECT_EQ(outcome, "");
}

}  // namespace
