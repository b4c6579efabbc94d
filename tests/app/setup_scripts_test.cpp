// The README's two commands refuse to run as another user than root, and say why.

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome runAsNobody(const std::string& script) {
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups bash " + script + " 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char buffer[512];
    size_t got = 0;
    while ((got = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        outcome.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(SetupScripts, RunAsAnotherUserTheyStopAndSayTheyNeedRoot) {
    const std::filesystem::path source = TestSupport::sourceDir();
    // A copy in a directory that the other user can read: the clone may live under /root. The
    // check comes before the script looks at its own folder.
    TestSupport::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const char* script : {"test.sh", "run-agent.sh"}) {
        SCOPED_TRACE(script);
        const std::filesystem::path copy = dir.path() / script;
        std::filesystem::copy_file(source / "scripts" / script, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        const Outcome outcome = runAsNobody(copy.string());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find("must run as root"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("setup:"), std::string::npos) << "nothing else ran";
    }
}

}  // namespace
