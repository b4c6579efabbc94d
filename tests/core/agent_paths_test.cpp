/*
 * Tests how AgentPaths finds its install root from the executable's path, the directory layout
 * under that root, and the value setInstallRoot returns. The fixture records the singleton's root
 * and the working directory before each test and puts both back afterwards, because the cases
 * change both and the singleton outlives every test. Each case changes the working directory
 * first, so a relative executable path is resolved against a known place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/paths/agent_paths.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The root expected whenever none can be derived: an empty, null, missing or unresolvable
// executable path, or one too shallow to have a parent above its directory.
const std::string kDefaultRoot = "/opt/vellacourts/ombrel-agent/";

class AgentPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before any case calls setInstallRoot, so TearDown can restore the root later tests
        // would otherwise inherit.
        savedRoot_ = AgentPaths::instance().installRoot();
        savedCwd_ = fs::current_path();
    }
    void TearDown() override {
        // The working directory goes back first, so no later test runs from a directory under
        // tmp_, whose contents go away with the fixture.
        fs::current_path(savedCwd_);
        AgentPaths::setInstallRoot(savedRoot_);
    }

    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/true\n";
    }
    // create_symlink stores the target text as given: a relative target stays relative to the
    // link's own directory, and the target need not exist.
    static void link(const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }

    TestSupport::TempDir tmp_;

private:
    std::string savedRoot_;
    fs::path savedCwd_;
};

TEST_F(AgentPathsTest, RootIsTheParentOfTheExecutablesDirectory) {
    // Made canonical so the expected roots, built from base, compare equal to paths the code
    // resolves through links.
    const fs::path base = fs::canonical(tmp_.path());
    touch(base / "inst/bin/ombrel");
    touch(base / "b/bin/ombrel");
    link(base / "usr/sbin/abs-link", "/srv/agent/bin/ombrel");  // target need not exist
    link(base / "a/bin/second-link", base / "b/bin/ombrel");
    // chained points at second-link, which points at b/bin/ombrel; the expected root is base/a,
    // not base/b, so a link is followed one step only.
    link(base / "usr/sbin/chained", base / "a/bin/second-link");  // the target is not read again
    link(base / "usr/sbin/rel-link", "../../inst/bin/ombrel");
    link(base / "usr/sbin/rel-missing", "../../nowhere/bin/ombrel");
    // A link to itself cannot be resolved, and its case expects the default root.
    link(base / "usr/sbin/loop", "loop");

    struct Case {
        std::string argv0;
        fs::path cwd;
        std::string root;
    };
    // Each case gives argv[0], the working directory and the expected root. For
    // base/inst/bin/ombrel, removing the file name and its bin directory leaves base/inst. For
    // /bin/ombrel, the same steps would leave /, and the case expects the default root instead.
    const Case cases[] = {
        {(base / "inst/bin/ombrel").string(), "/", (base / "inst").string()},
        {"/bin/ombrel", "/", kDefaultRoot},
        {"/ombrel", "/", kDefaultRoot},
        {"", "/", kDefaultRoot},
        {"bin/ombrel", base / "inst", (base / "inst").string()},
        {"ombrel", base, kDefaultRoot},
        // A relative path must name an existing file: a root relative to the working directory
        // would put the agent's files wherever it happened to start.
        {"nowhere/bin/ombrel", base, kDefaultRoot},
        {(base / "usr/sbin/abs-link").string(), "/", "/srv/agent"},
        {(base / "usr/sbin/chained").string(), "/", (base / "a").string()},
        // A relative target is taken from the link's directory, wherever the program starts from.
        {(base / "usr/sbin/rel-link").string(), "/", (base / "inst").string()},
        {"usr/sbin/rel-link", base, (base / "inst").string()},
        {(base / "usr/sbin/rel-missing").string(), "/", kDefaultRoot},
        {(base / "usr/sbin/loop").string(), "/", kDefaultRoot},
        {"/srv/agent/bin/../bin/ombrel", "/", "/srv/agent/bin/.."},
    };
    for (const Case& c : cases) {
        fs::current_path(c.cwd);
        EXPECT_EQ(AgentPaths::installRootFromExecutable(c.argv0.c_str()), c.root)
            << c.argv0 << " from " << c.cwd;
    }
    EXPECT_EQ(AgentPaths::installRootFromExecutable(nullptr), kDefaultRoot);
}

TEST_F(AgentPathsTest, LayoutIsTheSameWithOrWithoutTrailingSlash) {
    using Getter = std::string (AgentPaths::*)() const;
    // Pointers to const getters, each paired with its path below the root.
    const std::pair<Getter, std::string> layout[] = {
        {&AgentPaths::binDir, "/bin"},
        {&AgentPaths::etcDir, "/etc"},
        {&AgentPaths::logDir, "/log"},
        {&AgentPaths::varDir, "/var"},
        {&AgentPaths::telemetryCacheDir, "/var/telemcache"},
        {&AgentPaths::auditSentDir, "/var/auditsent"},
        {&AgentPaths::upgradeCacheDir, "/var/upgradecache"},
        {&AgentPaths::driversDir, "/var/drivers"},
        {&AgentPaths::statusDir, "/var/status"},
        {&AgentPaths::configFile, "/etc/agent.conf"},
        {&AgentPaths::registrationKeyFile, "/etc/registration_key"},
        {&AgentPaths::deviceTokenFile, "/etc/.device.tok"},
        {&AgentPaths::proxyEnabledFile, "/etc/proxy_enabled"},
        {&AgentPaths::agentLogFile, "/log/agent.log"},
        {&AgentPaths::updaterLogFile, "/log/updater.log"},
        {&AgentPaths::updaterStatusFile, "/var/status/updaterstatus"},
        {&AgentPaths::updaterStatusUnsentFile, "/var/status/.updaterstatus_unsent"},
        {&AgentPaths::identStatusFile, "/var/status/identstatus"},
        {&AgentPaths::registrationStatusFile, "/var/status/registrationstatus"},
        {&AgentPaths::isolationStatusFile, "/var/status/isolationstatus"},
        {&AgentPaths::useFalcoEbpfFile, "/var/status/use-falco-ebpf"},
        {&AgentPaths::falcoEbpfLoadedFile, "/var/status/falco-ebpf-loaded"},
    };
    const AgentPaths& paths = AgentPaths::instance();
    // Both spellings of the root must give identical paths, so a trailing slash is never doubled
    // in a joined path.
    for (const std::string& root : {kDefaultRoot, std::string("/opt/vellacourts/ombrel-agent")}) {
        AgentPaths::setInstallRoot(root);
        EXPECT_EQ(paths.installRoot(), root);
        for (const auto& [getter, suffix] : layout) {
            EXPECT_EQ((paths.*getter)(), "/opt/vellacourts/ombrel-agent" + suffix) << root;
        }
    }

    AgentPaths::setInstallRoot("/srv/agent");
    EXPECT_EQ(paths.statusDir(), "/srv/agent/var/status");
    // These three stay fixed under /etc and /run whatever the root.
    EXPECT_EQ(paths.overrideConfigFile(), "/etc/vlct_agent.json");
    EXPECT_EQ(paths.agentPidFile(), "/run/ombrel-agent.pid");
    EXPECT_EQ(paths.updaterPidFile(), "/run/ombrel-updater.pid");
}

TEST_F(AgentPathsTest, SetInstallRootReportsWhetherTheOldRootWasRead) {
    const AgentPaths& paths = AgentPaths::instance();
    // Setting a root clears the record of reads. Repeating the same value still reports only
    // whether a root-dependent getter ran since the last set.
    AgentPaths::setInstallRoot("/srv/agent");
    EXPECT_FALSE(AgentPaths::setInstallRoot("/srv/agent"));

    // The fixed paths do not look at the root.
    paths.overrideConfigFile();
    paths.agentPidFile();
    paths.updaterPidFile();
    EXPECT_FALSE(AgentPaths::setInstallRoot("/srv/agent"));

    paths.deviceTokenFile();
    // deviceTokenFile reads the root, so the next set reports true; the set after it reports false
    // again.
    EXPECT_TRUE(AgentPaths::setInstallRoot("/srv/agent"));
    EXPECT_FALSE(AgentPaths::setInstallRoot("/srv/agent"));
}

}  // namespace
