/*
 * Tests the agent's enrolment options, which store a registration credential as "server/key" in
 * etc/registration_key, report or clean the enrolment files, and can register the device. A
 * table-driven test runs the built agent program against a temporary install root and checks its
 * exit status, the files left behind and its output. The other tests build Agent::EnrolmentMode
 * directly inside a child process, with a registrar callback supplied by the test. Each child
 * collects the mismatches it finds into a string, and the parent expects that string to be empty.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "app/enrolment/command_line.h"
#include "core/logging/log.h"
#include "core/logging/logger.h"
#include "core/paths/agent_paths.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using TestSupport::AgentOptions;
using TestSupport::AgentRun;
using TestSupport::TempInstallRoot;

// Path relative to the install root of the stored credential; the rows show its content as the
// server, a slash and the key.
constexpr const char* kKeyFile = "etc/registration_key";
// Path of the device token; when this file is present the device counts as registered, whatever it
// contains.
constexpr const char* kTokenFile = "etc/.device.tok";
// Log site the test registrar logs through; its number is only passed along to the logger.
constexpr Agent::LogSite kRegistrationLog{Agent::LogComponent::Registration, 0x17d46};

// One row of the table test: files to seed, the arguments, and what must hold after the run.
struct Case {
    const char* name;
    std::string storedKey;    // etc/registration_key before the run ("" = absent)
    std::string storedToken;  // etc/.device.tok before the run ("" = absent)
    std::vector<std::string> args;
    // Exit status of the program. The rows use 255 and 252 where the direct tests see -1 and -4,
    // the low 8 bits of those results.
    int status;
    std::string keyAfter;  // "" = absent
    // Whether the device token must still exist after the run; its content is not checked.
    bool tokenAfter;
    std::string out;  // expected in standard output ("" = nothing written)
    std::string err;  // expected in standard error ("" = nothing written)
};

// Gives each test a fresh install root, and skips the test when the built program cannot be found.
class EnrolmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!root_.ok()) {
            GTEST_SKIP() << "the built agent program was not found (set OMBREL_BIN)";
        }
    }

    // Runs the built program with only these arguments; the status in the result is empty when the
    // program did not end.
    AgentRun run(const std::vector<std::string>& args) {
        AgentOptions options;
        options.args = args;
        return TestSupport::runAgent(root_, options);
    }

    TempInstallRoot root_;
};

TEST_F(EnrolmentTest, OptionsStoreReportAndCleanTheEnrolmentFiles) {
    // 17 + 400 = 417 bytes, well past 256, to show that a long token still marks the device as
    // registered.
    const std::string longToken = "reg.example.test/" + std::string(400, 's');
    // A stored credential of the largest size read, which a re-registration must keep whole.
    const std::string fullKey = "reg.example.test/" + std::string(256 - 17, 'k');
    // 17 + 300 = 317 bytes; the status row expects only its first 256 bytes to be printed.
    const std::string longKey = "reg.example.test/" + std::string(300, 'k');
    // The out and err texts are substrings of the output, so log prefixes before them do not
    // matter. An empty text means the stream must stay empty.
    const Case cases[] = {
        {"key and server are stored",
         "",
         "",
         {"--key", "K123", "--server", "reg.example.test:8443"},
         0,
         "reg.example.test:8443/K123",
         false,
         "",
         ""},
        {"short forms", "", "", {"-K", "K9", "-H", "srv"}, 0, "srv/K9", false, "", ""},
        {"shorter key replaces the stored one whole",
         "server.long.example/LONGOLDKEY0123456789",
         "",
         {"-K", "k", "-H", "s"},
         0,
         "s/k",
         false,
         "",
         ""},
        {"key without server",
         "",
         "",
         {"--key", "K123"},
         255,
         "",
         false,
         " 01 b359:569 missing registration server\n",
         ""},
        {"register without any key",
         "",
         "",
         {"--register"},
         255,
         "",
         false,
         " 01 b359:563 missing registration key\n",
         ""},
        {"register with the stored key fails without a registration service",
         "srv/K1",
         "",
         {"-R"},
         252,
         "srv/K1",
         false,
         ":889 invalid server 'srv'\n",
         ""},
        {"register with a stored key of 256 bytes keeps it whole",
         fullKey,
         "",
         {"-R"},
         252,
         fullKey,
         false,
         ":889 invalid server 'reg.example.test'\n",
         ""},
        {"a new key is stored before registering",
         "",
         "",
         {"-K", "K1", "-H", "srv", "-R"},
         252,
         "srv/K1",
         false,
         ":889 invalid server 'srv'\n",
         ""},
        {"registered device keeps its files",
         "",
         "srv/DEVICE",
         {"-K", "K2", "-H", "srv2"},
         1,
         "",
         true,
         "Already registered",
         ""},
        {"a token longer than 256 bytes still counts",
         "",
         longToken,
         {"-K", "K2", "-H", "srv2"},
         1,
         "",
         true,
         "Already registered",
         ""},
        {"clean removes both files before storing",
         "srv/OLD",
         "srv/DEVICE",
         {"--clean", "--key", "NEW", "--server", "srv"},
         0,
         "srv/NEW",
         false,
         "",
         ""},
        // A file that is not there is already clean: no warning, and the mode goes on.
        {"clean with no device token",
         "srv/OLD",
         "",
         {"--clean", "--key", "NEW", "--server", "srv"},
         0,
         "srv/NEW",
         false,
         "",
         ""},
        {"clean with no key file",
         "",
         "srv/DEVICE",
         {"--clean", "--key", "NEW", "--server", "srv"},
         0,
         "srv/NEW",
         false,
         "",
         ""},
        {"clean alone does nothing", "srv/OLD", "srv/DEVICE", {"-C"}, 0, "srv/OLD", true, "", ""},
        {"status of an unregistered device",
         "srv/K1",
         "",
         {"--regstatus"},
         1,
         "srv/K1",
         false,
         "Registration Key:srv/K1",
         "NOT REGISTERED"},
        {"status shows no more of the stored key than the first 256 bytes",
         longKey,
         "",
         {"-S"},
         1,
         longKey,
         false,
         "Registration Key:" + longKey.substr(0, 256) + "\n",
         "NOT REGISTERED"},
        {"status wins over other options",
         "",
         "srv/DEVICE",
         {"-K", "x", "-H", "y", "-R", "-S"},
         0,
         "",
         true,
         "Device is registered",
         ""},
        {"unknown option after valid ones",
         "",
         "",
         {"-K", "x", "-H", "y", "--bogus"},
         255,
         "",
         false,
         "",
         "invalid argument"},
        {"missing option argument", "", "", {"--key"}, 255, "", false, "", "invalid argument"},
        {"a lone word does nothing", "", "", {"word"}, 0, "", false, "", ""},
    };
    // Each row first deletes both enrolment files, so a row never depends on what an earlier row
    // left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_.path(kKeyFile));
        std::filesystem::remove(root_.path(kTokenFile));
        if (!c.storedKey.empty())
            root_.writeFile(kKeyFile, c.storedKey);
        if (!c.storedToken.empty())
            root_.writeFile(kTokenFile, c.storedToken);

        const AgentRun result = run(c.args);
        ASSERT_TRUE(result.status.has_value()) << "the enrolment mode did not end";
        EXPECT_EQ(*result.status, c.status) << result.out << result.err;
        // An empty keyAfter requires the key file to be gone, not just empty.
        EXPECT_EQ(root_.exists(kKeyFile), !c.keyAfter.empty());
        EXPECT_EQ(root_.readFile(kKeyFile), c.keyAfter);
        EXPECT_EQ(root_.exists(kTokenFile), c.tokenAfter);
        // A row without a text expects none at all.
        if (c.out.empty()) {
            EXPECT_EQ(result.out, "");
        } else {
            // Matched as a substring, so timestamps or level markers around the expected text are
            // allowed.
            EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
        // Enrolment options must end before the daemon starts, and the daemon would create this
        // log.
        EXPECT_FALSE(root_.exists("log/agent.log")) << "the daemon path must not run";
    }
}

TEST_F(EnrolmentTest, StoredKeyIsReadableByRootOnly) {
    // A pre-existing world-readable key file must not keep its mode.
    root_.writeFile(kKeyFile, "old/key");
    ::chmod(root_.path(kKeyFile).c_str(), 0644);
    const AgentRun result = run({"--key", "SECRET", "--server", "srv"});
    ASSERT_EQ(result.status, 0);

    struct stat info {};
    ASSERT_EQ(::stat(root_.path(kKeyFile).c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so
    // only exactly rw for the owner passes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(root_.readFile(kKeyFile), "srv/SECRET");
    // Nothing but the key file is left behind in etc/.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(root_.path("etc"))) {
        ++entries;
    }
    // The count of two includes agent.conf, which the install root already holds, so any extra
    // file written during the store would raise it.
    EXPECT_EQ(entries, 2u) << "agent.conf and registration_key";
}

// The registration step with a registrar of the test's own in place of the registration service,
// run in a child because each command sets up the process's console logger.
TEST(EnrolmentModeRegistration, ResultFollowsTheRegistrarAndTheDeviceToken) {
    // A single registerDevice call with a chosen registrar answer, and whether the registrar
    // writes a token.
    struct RegistrationCase {
        const char* name;
        bool storeOnly;
        bool accepted;     // the registrar's answer
        bool writesToken;  // the registrar leaves a device token, as the service does on success
        int result;
        int registrarCalls;
        std::string out;
    };
    // "Accepted without a token" gives -4, so success needs both the registrar's yes and a device
    // token on disk afterwards.
    const RegistrationCase cases[] = {
        {"storing only never registers", true, true, true, 0, 0, ""},
        {"accepted with a token", false, true, true, 0, 1, "registration success\n"},
        {"accepted without a token", false, true, false, -4, 1,
         "registration success\ndevice token not present\n"},
        {"refused", false, false, false, -4, 1, ""},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each row, so a token written by one row cannot make a later row look
        // registered.
        TestSupport::TempDir root;
        std::filesystem::create_directories(root / "etc");
        const std::string problems = TestSupport::runInChildProcess([&] {
            AgentPaths::setInstallRoot(root.path().string());
            const std::filesystem::path outFile = root / "out";
            // Standard output is sent to a file so that it can be compared exactly, including the
            // absence of the info-level line.
            if (std::freopen(outFile.c_str(), "w", stdout) == nullptr) {
                return std::string("cannot catch standard output");
            }
            int calls = 0;
            // The registrar counts its calls, so the test can show that storeOnly skips it and the
            // other rows call it exactly once.
            Agent::EnrolmentMode mode(AgentPaths::instance(), [&] {
                ++calls;
                // The service logs its progress below warning; the mode's console shows none of it.
                OMBREL_LOG('I', kRegistrationLog, "{:02d} {:x}:1 registering");
                if (c.writesToken) {
                    TestSupport::writeWholeFile(root / "etc/.device.tok", "srv/DEVICE");
                }
                return c.accepted;
            });
            // The arguments are key, server, storeOnly and clean; clean is off in every row.
            const int result = mode.registerDevice("K1", "srv", c.storeOnly, false);
            // Both the C++ and the C streams are flushed before the file is read back, because the
            // mode may write through either.
            std::cout.flush();
            std::fflush(stdout);

            std::string found;
            if (result != c.result) {
                found += "result " + std::to_string(result) + "; ";
            }
            if (calls != c.registrarCalls) {
                found += "registrar called " + std::to_string(calls) + " times; ";
            }
            const std::string out = TestSupport::readWholeFile(outFile);
            if (out != c.out) {
                found += "output '" + out + "'; ";
            }
            // Every row, the refused one included, expects the credential on disk, so storing
            // comes before any registration attempt.
            if (TestSupport::readWholeFile(root / "etc/registration_key") != "srv/K1") {
                found += "key file not written; ";
            }
            return found;
        });
        EXPECT_EQ(problems, "");
    }
}

// Each failure of storing the credential gives its result and its log line. Run in a child, as
// each command sets up the process's console logger, which writes to standard output.
TEST(EnrolmentModeFailures, EachFailureHasItsResultAndLogLine) {
    namespace fs = std::filesystem;
    // prepare runs in the child after the redirect and before the mode is built, so limits and
    // files it sets apply only to that child. level is the log-level letter the line must carry.
    struct FailureCase {
        const char* name;
        std::function<void(const fs::path& root)> prepare;  // in the child, before the command
        std::string key;
        std::string server;
        bool clean;
        int result;
        char level;
        std::string line;
    };
    // Puts a non-empty directory at the given path, so removing that path fails with "Is a
    // directory", as the expected lines show.
    const auto folderAt = [](const char* relative) {
        return [relative](const fs::path& root) { fs::create_directories(root / relative / "x"); };
    };
    // A failure to remove the token only warns and still gives 0. A directory at the key path
    // gives -2, because the credential cannot then be created there.
    const FailureCase cases[] = {
        {"no key given and none stored", [](const fs::path&) {}, "", "", false, -1, 'E',
         " 01 b359:563 missing registration key"},
        {"key without server", [](const fs::path&) {}, "K1", "", false, -1, 'E',
         " 01 b359:569 missing registration server"},
        {"key file cannot be created", [](const fs::path& root) { fs::remove_all(root / "etc"); },
         "K1", "srv", false, -2, 'E', " 01 b359:582 unable to create "},
        {"key file written short",
         [](const fs::path&) {
             // A file-size limit below the credential's length cuts the write short.
             ::signal(SIGXFSZ, SIG_IGN);
             // A 3-byte limit is shorter than "srv/K1". With SIGXFSZ ignored, going past the limit
             // gives a short write instead of killing the child.
             const rlimit small{3, 3};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         "K1", "srv", false, -3, 'E', " 01 b359:591 write failed 3 27 "},
        {"clean cannot remove the key file", folderAt("etc/registration_key"), "K1", "srv", true,
         -2, 'W', " 01 b359:534 IO ERROR:21 Is a directory"},
        {"clean cannot remove the device token", folderAt("etc/.device.tok"), "K1", "srv", true, 0,
         'W', " 01 b359:539 IO ERROR:21 Is a directory"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir root;
        fs::create_directories(root / "etc");
        // Standard output goes to a pipe: a file would be held to the test's file-size limit too.
        int outPipe[2];
        // The pipe is made in the parent so that both ends are inherited by the child.
        ASSERT_EQ(::pipe(outPipe), 0);
        const std::string problems = TestSupport::runInChildProcess([&] {
            AgentPaths::setInstallRoot(root.path().string());
            // Anything already buffered is flushed to the old standard output before the
            // descriptor is replaced.
            std::fflush(stdout);
            if (::dup2(outPipe[1], STDOUT_FILENO) < 0) {
                return std::string("cannot catch standard output");
            }
            c.prepare(root.path());
            Agent::EnrolmentMode mode(AgentPaths::instance(), [] { return false; });
            // storeOnly is true, so the registrar that always refuses is never reached. Each
            // result comes from storing or cleaning alone.
            const int result = mode.registerDevice(c.key, c.server, true, c.clean);
            std::cout.flush();
            std::fflush(stdout);
            return result == c.result ? std::string() : "result " + std::to_string(result);
        });
        ::close(outPipe[1]);
        std::string out;
        char buffer[4096];
        // Reads until end-of-file or an error, appending only the bytes each read returned.
        for (ssize_t n; (n = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<size_t>(n));
        }
        ::close(outPipe[0]);
        EXPECT_EQ(problems, "");
        // Checks the log level as well as the text, so a warning and an error with the same text
        // are told apart.
        EXPECT_TRUE(TestSupport::hasLogLine(out, c.level, c.line)) << out;
    }
}

// Each command sets up the process's console logger; where one is already set up, a command says
// so on standard error and does nothing else.
TEST(EnrolmentModeFailures, ACommandThatCannotSetUpItsLoggerDoesNothing) {
    TestSupport::TempDir root;
    std::filesystem::create_directories(root / "etc");
    // A token already exists, so the test can check below that neither command touched it.
    TestSupport::writeWholeFile(root / "etc/.device.tok", "srv/DEVICE");
    const std::string problems = TestSupport::runInChildProcess([&] {
        AgentPaths::setInstallRoot(root.path().string());
        // Setting up a logger first makes each command's own logger setup fail.
        if (!Agent::initLogging("ombrel", std::filesystem::path(), 3)) {
            return std::string("the first logger could not be set up");
        }
        const std::filesystem::path errFile = root / "err";
        // Standard error is redirected only after the first logger is set up, so the captured text
        // holds just what the commands wrote.
        if (std::freopen(errFile.c_str(), "w", stderr) == nullptr) {
            return std::string("cannot catch standard error");
        }
        int calls = 0;
        Agent::EnrolmentMode mode(AgentPaths::instance(), [&] {
            ++calls;
            return true;
        });
        std::string found;
        if (const int result = mode.printRegistrationStatus(); result != -1) {
            found += "status gave " + std::to_string(result) + "; ";
        }
        // With clean on and storeOnly off, a working command would remove the token and call the
        // registrar. The checks below show that neither happened.
        if (const int result = mode.registerDevice("K1", "srv", false, true); result != -1) {
            found += "registration gave " + std::to_string(result) + "; ";
        }
        std::cerr.flush();
        std::fflush(stderr);
        if (calls != 0) {
            found += "registrar called; ";
        }
        if (TestSupport::readWholeFile(root / "etc/.device.tok") != "srv/DEVICE" ||
            std::filesystem::exists(root / "etc/registration_key")) {
            found += "the enrolment files changed; ";
        }
        const std::string err = TestSupport::readWholeFile(errFile);
        // One message per command, and two commands were run.
        if (err != "Failed to initialize the logger\nFailed to initialize the logger\n") {
            found += "standard error '" + err + "'";
        }
        return found;
    });
    EXPECT_EQ(problems, "");
}

// The option parser keeps its place between calls; a command parses its own arguments from the
// start, even after one that stopped in the middle of a group of short options.
TEST(EnrolmentModeOptions, ACommandParsesItsOwnArgumentsAfterAnother) {
    const std::string problems = TestSupport::runInChildProcess([] {
        Agent::EnrolmentMode mode(AgentPaths::instance(), [] { return false; });
        // "-Z" is not a known option, so parsing stops inside the group with "x" still unread.
        std::vector<std::string> first{"ombrel", "-Zx"};
        std::vector<std::string> second{"ombrel", "word"};
        // Builds a null-terminated argv of writable char pointers; the argument vectors stay alive
        // for the whole call.
        const auto run = [&](std::vector<std::string>& args) {
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            return mode.run(static_cast<int>(args.size()), argv.data());
        };
        std::string found;
        if (const int result = run(first); result != -1) {
            found += "an unknown option gave " + std::to_string(result) + "; ";
        }
        // A lone word gives 0, as in the table test. Getting 0 here shows that the second call
        // started from its own first argument, not from where the first call stopped.
        if (const int result = run(second); result != 0) {
            found += "a lone word after it gave " + std::to_string(result);
        }
        return found;
    });
    EXPECT_EQ(problems, "");
}

}  // namespace
