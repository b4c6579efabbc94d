/*
 * Tests Agent::StatusFiles, which writes a status file as one dated header line followed by the
 * caller's content, and reads the resolved-address pairs back. The fixture points AgentPaths at a
 * fresh installation root under a temporary directory and gives StatusFiles a manual clock, so the
 * header's date is fixed. A write creates var/status below the root, leaves the file at mode 0640
 * and replaces the whole file at once, so a concurrent reader sees either the old or the new
 * content. Failures come back as code -1 with a message, and a status folder that others planted
 * in a root they can write is moved aside.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/paths/agent_paths.h"
#include "core/status/status_file.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

namespace {

// The header's length: the 26 bytes of "# Status event written on ", a quote, the 24-character
// date, " GMT", a quote and a line feed, so 26 + 1 + 24 + 4 + 1 + 1 = 57.
constexpr size_t kHeaderLength = 57;
constexpr int64_t kSecondNs = 1'000'000'000;

// The shared whole-file helpers, under the names used below.
constexpr auto readAll = &TestSupport::readWholeFile;
constexpr auto writeRaw = &TestSupport::writeWholeFile;

// Returns the permission bits of the path's target, including setuid, setgid and sticky; stat
// follows links, so the planted-link test calls lstat itself.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The installation root is a fresh directory of mode 0750 without a var/ below it.
class StatusFileTest : public ::testing::Test {
protected:
    // files_ is built before SetUp sets the root, and later tests change the root between writes,
    // so StatusFiles must ask AgentPaths for the root at each write.
    void SetUp() override {
        root_ = tmp_ / "agent";
        fs::create_directory(root_);
        ::chmod(root_.c_str(), 0750);
        AgentPaths::setInstallRoot(root_.string());
        statusDir_ = root_ / "var/status";
    }

    TestSupport::TempDir tmp_;
    fs::path root_;
    fs::path statusDir_;
    // 2025-12-04 09:05:17.75 UTC.
    TestSupport::ManualClock clock_{1764839117 * kSecondNs + 750'000'000};
    Agent::StatusFiles files_{AgentPaths::instance(), clock_};

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

// The file holds the header and then the content, with nothing between; var/status does not exist
// yet and must be made.
TEST_F(StatusFileTest, WritesDatedHeaderThenContentIntoNewStatusDirectory) {
    const Result result = files_.write("servercommstatus", "Not Connected\n");
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(result.message, "");

    EXPECT_EQ(readAll(statusDir_ / "servercommstatus"),
              "# Status event written on \"Thu Dec  4 09:05:17 2025 GMT\"\nNot Connected\n");
    EXPECT_EQ(modeOf(statusDir_ / "servercommstatus"), 0640u);
    EXPECT_EQ(modeOf(statusDir_), 0750u);
}

// The header shows whole seconds only: the last nanosecond before a second still shows the earlier
// second, and time zero gives the epoch's date.
TEST_F(StatusFileTest, HeaderShowsTheClocksWholeSecondInUtc) {
    const struct {
        int64_t realtimeNs;
        const char* date;
    } cases[] = {
        {1456790399 * kSecondNs + 999'999'999, "Mon Feb 29 23:59:59 2016"},
        {0, "Thu Jan  1 00:00:00 1970"},
    };
    for (const auto& c : cases) {
        TestSupport::ManualClock clock(c.realtimeNs);
        const Agent::StatusFiles files(AgentPaths::instance(), clock);
        ASSERT_EQ(files.write("identstatus", "").code, 0);
        EXPECT_EQ(readAll(statusDir_ / "identstatus"),
                  std::string("# Status event written on \"") + c.date + " GMT\"\n");
    }
}

// Starts from a 5000-byte file of mode 0666 in a 0700 folder. Each write must leave exactly header
// plus content, with nothing of the old bytes past the new end, and must set both modes back.
TEST_F(StatusFileTest, RewriteReplacesWholeFileAndResetsModes) {
    fs::create_directories(statusDir_);
    ::chmod(statusDir_.c_str(), 0700);
    const fs::path file = statusDir_ / "isolationstatus";
    writeRaw(file, std::string(5000, 'x'));
    ::chmod(file.c_str(), 0666);

    // Covers empty content, which leaves the header alone, and content without a final line feed,
    // which gets none added.
    for (const std::string& content : {std::string("state=isolated\nreason=cmd\n"), std::string(),
                                       std::string("no final line feed")}) {
        // The writers of some files pass full paths; those work like bare names.
        const Result result = files_.write(file.string(), content);
        ASSERT_EQ(result.code, 0) << result.message;
        const std::string text = readAll(file);
        ASSERT_EQ(text.size(), kHeaderLength + content.size());
        EXPECT_EQ(text.substr(kHeaderLength), content);
        EXPECT_EQ(modeOf(file), 0640u);
        EXPECT_EQ(modeOf(statusDir_), 0750u);
    }
    // Only the status file itself is left in the directory: no temporaries.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(statusDir_)) {
        EXPECT_EQ(entry.path(), file);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// A full path outside the status folder is written where it points, yet the status folder is still
// created with its mode and left empty.
TEST_F(StatusFileTest, AbsoluteNameWritesThatFileAndStillPreparesStatusDirectory) {
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directory(elsewhere);
    const Result result = files_.write((elsewhere / "marker").string(), "reason=x\n");
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(readAll(elsewhere / "marker").substr(kHeaderLength), "reason=x\n");
    EXPECT_TRUE(fs::is_directory(statusDir_));
    EXPECT_EQ(modeOf(statusDir_), 0750u);
    EXPECT_TRUE(fs::is_empty(statusDir_));
}

// With no root set, the root's bits cannot be read; the status folder is then found from the
// working folder and gets 0750: its owner's group may read it, nobody else may.
TEST_F(StatusFileTest, StatusDirectoryGets0750WhereTheRootsBitsCannotBeRead) {
    // Runs in a child process because chdir and an empty root change the whole process; the child
    // returns an empty text on success and a description otherwise.
    const std::string outcome = TestSupport::runInChildProcess([&]() -> std::string {
        if (::chdir(tmp_.path().c_str()) != 0) {
            return "cannot enter " + tmp_.path().string();
        }
        // With an empty root, the status folder is var/status below the working folder, here tmp_.
        AgentPaths::setInstallRoot("");
        const Result result = files_.write("servercommstatus", "Not Connected\n");
        if (result.code != 0) {
            return "write: " + std::to_string(result.code) + " " + result.message;
        }
        return "";
    });
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(readAll(tmp_ / "var/status/servercommstatus").substr(kHeaderLength),
              "Not Connected\n");
    EXPECT_EQ(modeOf(tmp_ / "var/status"), 0750u);
}

// A folder standing where the file belongs and a missing parent folder both give "Create Error: "
// with the full path; a status folder that cannot be made gives only the system's text for
// ENOTDIR.
TEST_F(StatusFileTest, UnwritableTargetsAreReported) {
    fs::create_directories(statusDir_ / "adir");
    Result result = files_.write("adir", "x=1\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, "Create Error: " + (statusDir_ / "adir").string());
    EXPECT_TRUE(fs::is_empty(statusDir_ / "adir"));

    const fs::path missingParent = tmp_ / "no/such/dir/file";
    result = files_.write(missingParent.string(), "x=1\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, "Create Error: " + missingParent.string());

    // A status directory that cannot be created: a regular file stands where var/ should be.
    AgentPaths::setInstallRoot((tmp_ / "blocked").string());
    fs::create_directory(tmp_ / "blocked");
    writeRaw(tmp_ / "blocked/var", "");
    result = files_.write("servercommstatus", "x=1\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, std::generic_category().message(ENOTDIR));
}

// A root that others may write: what they plant where the status folder belongs is moved aside,
// and nothing is written into, or given a mode through, their folder.
TEST_F(StatusFileTest, PlantedStatusFolderIsMovedAsideAndNeverWrittenThrough) {
    // chown to another user needs the right to change owners, so the ASSERT stops the test where
    // the process lacks it.
    const fs::path theirs = tmp_ / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0777);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ::chmod(root_.c_str(), 0777);
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to their folder",
         [&] {
             fs::create_symlink(theirs, statusDir_);
             ASSERT_EQ(::lchown(statusDir_.c_str(), 65534, 65534), 0);
         }},
        {"a folder of theirs",
         [&] {
             fs::create_directory(statusDir_);
             ASSERT_EQ(::chown(statusDir_.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a var/ that everyone may write, holding nothing but what the case
        // plants.
        fs::remove_all(root_ / "var");
        fs::create_directory(root_ / "var");
        ::chmod((root_ / "var").c_str(), 0777);  // an older installation left it open
        c.plant();

        // What stood at var/status is renamed aside, and a new folder owned by this process's
        // user, mode 0755, is made in its place.
        const Result result = files_.write("servercommstatus", "Not Connected\n");
        ASSERT_EQ(result.code, 0) << result.message;
        struct stat st {};
        ASSERT_EQ(::lstat(statusDir_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(readAll(statusDir_ / "servercommstatus").substr(kHeaderLength),
                  "Not Connected\n");
        // The folder on the way no longer lets others rename the status folder away.
        EXPECT_EQ(modeOf(root_ / "var") & 022, 0u);
        size_t movedAside = 0;
        for (const auto& entry : fs::directory_iterator(root_ / "var")) {
            // rfind at position 0 tests whether the name starts with .status.moved-; since var/ is
            // rebuilt for each case, exactly one such entry is expected.
            movedAside += entry.path().filename().string().rfind(".status.moved-", 0) == 0;
        }
        EXPECT_EQ(movedAside, 1u);
    }
    // Their folder stays empty and keeps 0777: nothing was written into it or given a mode through
    // the link.
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(modeOf(theirs), 0777u);
}

TEST_F(StatusFileTest, FailedWriteIsReportedAndKeepsThePreviousFile) {
    ASSERT_EQ(files_.write("registrationstatus", "status=success\n").code, 0);
    const std::string previous = readAll(statusDir_ / "registrationstatus");

    // A file-size limit below the new file's size makes the write itself fail.
    const std::string outcome = TestSupport::runInChildProcess([this] {
        ::signal(SIGXFSZ, SIG_IGN);
        // 1024 bytes is below the 57-byte header plus 4096 bytes of content.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const Result result = files_.write("registrationstatus", std::string(4096, 'y'));
        if (result.code != -1 || result.message.rfind("Write Error: ", 0) != 0) {
            return "unexpected result " + std::to_string(result.code) + " " + result.message;
        }
        return std::string();
    });
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(readAll(statusDir_ / "registrationstatus"), previous);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(statusDir_)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// 200 writes alternate between long and short content while another thread reads in a loop; any
// read that is neither content in full, including one shorter than the header, counts as torn.
TEST_F(StatusFileTest, ReaderNeverSeesPartialFile) {
    const std::string longContent = "reason=" + std::string(65536, 'L') + "\n";
    const std::string shortContent = "reason=s\n";
    ASSERT_EQ(files_.write("isolationstatus", longContent).code, 0);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = readAll(statusDir_ / "isolationstatus");
            const std::string body = text.size() >= kHeaderLength ? text.substr(kHeaderLength) : "";
            if (body != longContent && body != shortContent) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        const Result r = files_.write("isolationstatus", i % 2 ? longContent : shortContent);
        EXPECT_EQ(r.code, 0) << r.message;
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Through the process-wide functions that the clients call: the files land under the process's
// installation root.
TEST_F(StatusFileTest, ResolvedAddressesRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"channel.example.net", "192.0.2.7"},
        {"reg.example.net", "192.0.2.1,192.0.2.2,198.51.100.3"},
    };
    // The writer stores a domain_name= line and an ipv4_address_list= line; the reader must return
    // both values unchanged, a comma-separated list included.
    for (const auto& [host, addresses] : cases) {
        ASSERT_EQ(
            Agent::writeResolvedAddresses(".resolved_addresses_websock", host, addresses).code, 0);
        EXPECT_EQ(readAll(statusDir_ / ".resolved_addresses_websock").substr(kHeaderLength),
                  "domain_name=" + host + "\nipv4_address_list=" + addresses + "\n");
        std::string gotHost;
        std::string gotAddresses;
        const Result result =
            Agent::readResolvedAddresses(".resolved_addresses_websock", gotHost, gotAddresses);
        ASSERT_EQ(result.code, 0) << result.message;
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(gotHost, host);
        EXPECT_EQ(gotAddresses, addresses);
    }
}

// Each case fails with -1 and leaves the addresses as they were. The host is set once the domain
// line is found, even when the list is missing, and an empty value counts as missing, with the
// domain line checked first.
TEST_F(StatusFileTest, IncompleteResolvedAddressesAreMissing) {
    struct Case {
        const char* what;
        std::string content;
        bool write;  // false: the file does not exist
        std::string message;
        std::string host;  // what the caller's host string holds afterwards
    };
    const Case cases[] = {
        {"only the domain", "domain_name=h.example\n", true, "missing ipv4_address_list",
         "h.example"},
        {"only the list", "ipv4_address_list=192.0.2.9\n", true, "missing domain_name", "old-host"},
        {"empty values", "domain_name=\nipv4_address_list=\n", true, "missing domain_name",
         "old-host"},
        {"never written", "", false, std::generic_category().message(0), "old-host"},
    };
    for (const Case& c : cases) {
        fs::remove(statusDir_ / ".resolved_addresses_httpclient");
        if (c.write) {
            ASSERT_EQ(files_.write(".resolved_addresses_httpclient", c.content).code, 0);
        }
        std::string host = "old-host";
        std::string addresses = "old-list";
        const Result result =
            files_.readResolvedAddresses(".resolved_addresses_httpclient", host, addresses);
        EXPECT_EQ(result.code, -1) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
        EXPECT_EQ(host, c.host) << c.what;
        EXPECT_EQ(addresses, "old-list") << c.what;
    }
}

// The reader takes the file's first 32768 bytes: a list that runs past them is cut there.
TEST_F(StatusFileTest, ResolvedAddressesAreReadFromTheFilesFirst32768BytesOnly) {
    const std::string head = "domain_name=h.example\nipv4_address_list=";
    // The room left for the list in 32768 bytes: 32768 - 57 - 40 = 32671 digits, since head is 22
    // + 18 = 40 bytes.
    const size_t listRoom = 32768 - kHeaderLength - head.size();
    // A file of exactly 32768 bytes is read whole; one byte more loses the last digit, so both
    // sizes must give listRoom digits.
    for (const size_t fileBytes : {size_t{32768}, size_t{32769}}) {
        const std::string list(fileBytes - kHeaderLength - head.size(), '7');
        ASSERT_EQ(files_.write(".resolved_addresses_websock", head + list).code, 0);
        ASSERT_EQ(fs::file_size(statusDir_ / ".resolved_addresses_websock"), fileBytes);
        std::string host;
        std::string addresses;
        const Result read =
            files_.readResolvedAddresses(".resolved_addresses_websock", host, addresses);
        ASSERT_EQ(read.code, 0) << read.message;
        EXPECT_EQ(addresses.size(), listRoom) << fileBytes;
    }
}

// An outside text (a failure's message, a requested version) can never start a key of its own.
TEST(StatusLineValue, LineBreaksAndNulBecomeSpaces) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0 in the string; tabs and '=' pass through unchanged.
    EXPECT_EQ(Agent::statusLineValue("a\nb\rc\0d"s), "a b c d");
    EXPECT_EQ(Agent::statusLineValue("x\nisolated=1"), "x isolated=1");
    EXPECT_EQ(Agent::statusLineValue("plain text\t="), "plain text\t=");
}

}  // namespace
