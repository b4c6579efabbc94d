/*
 * Tests the Linux driver controls against a temporary install root: a modern BPF request is the
 * mere existence of a status marker, support is judged from an injected kernel release and BTF
 * path and then logged, and "loaded" is set only by a call on the same object. SetUp points
 * AgentPaths at a fresh root with var/status before each test, so marker reads and writes stay
 * inside the temporary directory.
 */
#include "capture/driver/linux_driver_controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/paths/agent_paths.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/scoped_install_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

namespace {

class LinuxDriverControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own root under its temporary directory, and var/status exists up
        // front so that writing a marker needs no extra setup.
        root_ = tmp_.path() / "ombrel-agent";
        fs::create_directories(root_ / "var/status");
        AgentPaths::setInstallRoot(root_.string());
    }

    fs::path status(const std::string& name) const { return root_ / "var/status" / name; }

    // Controls that see `release` as the kernel release (none: uname fails) and `btfFile`.
    static std::shared_ptr<LinuxDriverControls> withKernel(std::optional<std::string> release,
                                                           const std::string& btfFile) {
        DriverControlsEnvironment environment;
        environment.btfFile = btfFile;
        // The lambda captures the release by value because the controls may call readUname after
        // withKernel has returned; an empty optional makes uname fail.
        environment.tools.readUname = [release]() -> std::optional<Agent::UnameInfo> {
            if (!release) {
                return std::nullopt;
            }
            Agent::UnameInfo info;
            info.release = *release;
            return info;
        };
        return LinuxDriverControls::create(environment);
    }

    TestSupport::TempDir tmp_;
    fs::path root_;

private:
    TestSupport::ScopedInstallRoot savedRoot_;
};

TEST_F(LinuxDriverControlsTest, RequestIsThePresenceOfTheMarkerWhateverItIs) {
    const auto controls = LinuxDriverControls::create();
    EXPECT_FALSE(controls->isModernBpfRequested());

    // An empty file counts as a request, and a directory in its place also counts, so only
    // existence is checked, never content or type.
    TestSupport::writeWholeFile(status("use-falco-ebpf"), "");
    EXPECT_TRUE(controls->isModernBpfRequested());

    fs::remove(status("use-falco-ebpf"));
    fs::create_directory(status("use-falco-ebpf"));
    EXPECT_TRUE(controls->isModernBpfRequested());

    // The root is read per call: the object may outlive a change of root.
    AgentPaths::setInstallRoot((tmp_.path() / "elsewhere").string());
    // The new root has no var/status at all, so the marker this object saw before is gone for it.
    EXPECT_FALSE(controls->isModernBpfRequested());
}

TEST_F(LinuxDriverControlsTest, SupportNeedsKernelFourEightAndBtf) {
    const std::string btf = (tmp_.path() / "vmlinux").string();
    TestSupport::writeWholeFile(btf, "");
    const std::string noBtf = (tmp_.path() / "missing-vmlinux").string();

    struct Case {
        std::optional<std::string> release;
        bool btfPresent;
        bool supported;
        const char* line;  // empty: nothing may be logged
    };
    // The boundary is kernel 4.8: "4.8.0" is supported and "4.7.10" is not. Releases without a
    // usable major.minor ("nodot", ".5.0") are rejected as too old, logging the text shown, and a
    // uname failure is unsupported yet logs nothing.
    const Case cases[] = {
        {"5.15.0-91-generic", true, true, "08 15c70:444 kernel release: 5.15"},
        {"5.15.0-91-generic", false, false, "08 15c70:440 BTF symbols missing"},
        {"4.18.0-477.el8.x86_64", true, true, "08 15c70:444 kernel release: 4.18"},
        {"4.8.0", true, true, "08 15c70:444 kernel release: 4.8"},
        {"4.7.10", true, false, "08 15c70:423 kernel version too old: '4.7'"},
        {"4.4.0-210-generic", true, false, "08 15c70:423 kernel version too old: '4.4'"},
        {"3.10.0-1160.el7.x86_64", true, false, "08 15c70:423 kernel version too old: '3.10'"},
        {"6.1", true, true, "08 15c70:444 kernel release: 6.1"},
        {"nodot", true, false, "08 15c70:423 kernel version too old: '1.1'"},
        {".5.0", true, false, "08 15c70:423 kernel version too old: '.5'"},
        {std::nullopt, true, false, ""},
    };
    for (const Case& c : cases) {
        const std::string name = c.release.value_or("<uname fails>");
        const auto controls = withKernel(c.release, c.btfPresent ? btf : noBtf);
        EXPECT_EQ(controls->isModernBpfSupported(), c.supported) << name;

        // The second call runs alone under log capture and must still produce the line, so each
        // call logs its verdict.
        const auto log = TestSupport::logLinesOf([&] { controls->isModernBpfSupported(); });
        ASSERT_TRUE(log) << name;
        // An empty expected line means the captured log must be entirely empty, not just free of
        // some line.
        if (*c.line == '\0') {
            EXPECT_EQ(*log, "") << name;
        } else {
            EXPECT_NE(log->find(c.line), std::string::npos) << name << "\n" << *log;
        }
    }
}

TEST_F(LinuxDriverControlsTest, ThisHostQualifiesWhenItHasBtf) {
    // Without BTF exposed at this path the default environment could not qualify the host, so the
    // test is skipped rather than failed.
    if (!fs::exists("/sys/kernel/btf/vmlinux")) {
        GTEST_SKIP() << "this kernel exposes no /sys/kernel/btf/vmlinux";
    }
    EXPECT_TRUE(LinuxDriverControls::create()->isModernBpfSupported());
}

TEST_F(LinuxDriverControlsTest, LoadedMeansMarkedInThisProcessNotAMarkerFromBefore) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        bool markerWritable;
    };
    const Case cases[] = {
        {"stale marker with content",
         [](const fs::path& root) {
             TestSupport::writeWholeFile(root / "var/status/falco-ebpf-loaded", "from before");
         },
         true},
        {"status directory missing", [](const fs::path& root) { fs::remove_all(root / "var"); },
         true},
        {"status path is a file",
         [](const fs::path& root) {
             fs::remove_all(root / "var/status");
             TestSupport::writeWholeFile(root / "var/status", "");
         },
         false},
    };
    for (const Case& c : cases) {
        c.prepare(root_);
        // The controls are created after prepare, so a stale marker is already on disk and must
        // not count as loaded.
        const auto controls = LinuxDriverControls::create();
        EXPECT_FALSE(controls->isModernBpfLoaded()) << c.name;
        EXPECT_FALSE(controls->isModernBpfInUse()) << c.name;

        // Marking works even where the marker cannot be written (a file where var/status should
        // be); the state lives in the object.
        controls->markModernBpfLoaded();
        EXPECT_TRUE(controls->isModernBpfLoaded()) << c.name;
        EXPECT_TRUE(controls->isModernBpfInUse()) << c.name;
        if (c.markerWritable) {
            EXPECT_TRUE(fs::is_regular_file(status("falco-ebpf-loaded"))) << c.name;
            // The marker is rewritten empty, replacing the stale "from before" content.
            EXPECT_EQ(fs::file_size(status("falco-ebpf-loaded")), 0u) << c.name;
        }
        // Another object of the same run starts from scratch: the marker is not read back.
        EXPECT_FALSE(LinuxDriverControls::create()->isModernBpfLoaded()) << c.name;

        // The tree is rebuilt because prepare may have removed var or put a file where var/status
        // belongs.
        fs::remove_all(root_ / "var");
        fs::create_directories(root_ / "var/status");
    }
}

}  // namespace
