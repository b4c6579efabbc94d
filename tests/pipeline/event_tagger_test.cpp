/*
 * Tests the event tagger by building one record of a kind, passing it as a TelemData pointer to
 * tag(), and reading back the tags the tagger appended to that record. Table-driven cases cover
 * the process-environment, file and mount rules. Other tests check the enabled switch, records of
 * other kinds, a null record and the log lines of mount decisions. The TaggingConfig tests check
 * that configuration loads switch tagging through PSConfigObserver and ConfigProps, and the
 * fixture resets the ConfigProps singleton after each one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config/config_props.h"
#include "pipeline/tagging/event_tagger_impl.h"
#include "pipeline/tagging/ps_config_observer.h"
#include "records/file_event_data.h"
#include "records/process_event_data.h"
#include "records/ptrace_event_data.h"
#include "records/volume_event_data.h"
#include "tests/support/child_log_capture.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected tags, compared by value. ElementsAreArray also checks their count and order.
constexpr TechniqueTag kSudoAskpass = 66646;
constexpr TechniqueTag kProxy = 1090;
constexpr TechniqueTag kDynamicLinker = 394790;
constexpr TechniqueTag kSshHijack = 67099;
constexpr TechniqueTag kFileDeletion = 263214;
constexpr TechniqueTag kEscapeToHost = 1611;

// The fields must be set before tag(), which writes its results into techniques. The default flags
// of 2 is what the cases use for records that are not exit records.
std::vector<TechniqueTag> tagProcess(EventTagger& tagger, std::vector<std::string> env,
                                     bool elevated = false, uint32_t flags = 2) {
    auto process = std::make_shared<abschema::ProcessEventData>();
    process->eventFlags = flags;
    process->env = std::move(env);
    process->isElevated = elevated ? 1 : 0;
    std::shared_ptr<abschema::TelemData> record = process;
    tagger.tag(record);
    return process->techniques;
}

// File records carry their results in tags, not techniques. For "/usr/bin/rm", rfind gives 8, so
// executable is "rm" and exePath keeps the full path. A path with no slash gives npos, and npos +
// 1 wraps to 0, which keeps the whole string.
std::vector<TechniqueTag> tagFile(EventTagger& tagger, int32_t operation, std::string path,
                                  std::string executable) {
    auto file = std::make_shared<abschema::FileEventData>();
    file->operation = operation;
    file->path = std::move(path);
    // argv[0] as a shell passes it, without the directory: the rules must look at the path.
    file->executable = executable.substr(executable.rfind('/') + 1);
    file->exePath = std::move(executable);
    std::shared_ptr<abschema::TelemData> record = file;
    tagger.tag(record);
    return file->tags;
}

// Kept apart from tagMount so that a test can build a volume record without tagging it.
std::shared_ptr<abschema::VolumeEventData> mountRecord(int16_t operation, std::string source,
                                                       std::string target, int32_t flags) {
    auto volume = std::make_shared<abschema::VolumeEventData>();
    volume->operation = operation;
    volume->mntFrom = std::move(source);
    volume->mntTo = std::move(target);
    volume->flags = flags;
    return volume;
}

std::vector<TechniqueTag> tagMount(EventTagger& tagger, int16_t operation, std::string source,
                                   std::string target, int32_t flags) {
    auto volume = mountRecord(operation, std::move(source), std::move(target), flags);
    std::shared_ptr<abschema::TelemData> record = volume;
    tagger.tag(record);
    return volume->techniques;
}

struct ProcessCase {
    const char* name;
    std::vector<std::string> env;
    bool elevated;
    uint32_t flags;
    std::vector<TechniqueTag> expected;
};

// The cases pin down the matching. Each matching entry adds its own tag, in environment order.
// "LD_" matches but "LD" does not. An upper-case proxy name is not tagged. SSH_AUTH_SOCK is tagged
// only when the process is elevated. Flags of exactly 4 suppress every tag, but 4 | 1 still tags.
TEST(EventTagger, ProcessEnvironmentRules) {
    const std::vector<ProcessCase> cases = {
        {"preload and proxy",
         {"LD_PRELOAD=/x.so", "https_proxy=http://p:3128"},
         false,
         2,
         {kDynamicLinker, kProxy}},
        {"each matching entry tags", {"http_proxy=a", "https_proxy=b"}, false, 2, {kProxy, kProxy}},
        {"askpass", {"SUDO_ASKPASS=/bin/x"}, false, 2, {kSudoAskpass}},
        {"sudo user", {"SUDO_USER=root"}, false, 2, {}},
        {"bare LD_", {"LD_"}, false, 2, {kDynamicLinker}},
        {"bare LD", {"LD"}, false, 2, {}},
        {"upper-case proxy", {"HTTPS_PROXY=http://p"}, false, 2, {}},
        {"ssh agent, not elevated", {"SSH_AUTH_SOCK=/tmp/a"}, false, 2, {}},
        {"ssh agent, elevated", {"SSH_AUTH_SOCK=/tmp/a"}, true, 2, {kSshHijack}},
        {"exit record", {"LD_PRELOAD=/x.so", "SSH_AUTH_SOCK=/a"}, true, 4, {}},
        {"exit among other flags", {"LD_PRELOAD=/x.so"}, false, 4 | 1, {kDynamicLinker}},
    };
    // One tagger serves every case, so any state carried from one record to the next would show up
    // in later cases.
    EventTaggerImpl tagger(true);
    for (const auto& c : cases) {
        EXPECT_THAT(tagProcess(tagger, c.env, c.elevated, c.flags), ElementsAreArray(c.expected))
            << c.name;
    }
}

struct FileCase {
    const char* name;
    int32_t operation;
    const char* path;
    const char* executable;
    std::vector<TechniqueTag> expected;
};

// The cases name operation 3 unlink. Only an executable whose base name is exactly rm is exempt,
// so "/opt/farm" is tagged. "/tmpfile" and "/dev/shmfile" lie outside the directories, so the
// match needs the slash. A write, create or truncate of the process's own executable is tagged,
// but a read or rename is not. The own-executable rule tags even rm deleting itself.
TEST(EventTagger, FileDeletionAndOwnExecutableRules) {
    const std::vector<FileCase> cases = {
        {"unlink in /tmp by rm", 3, "/tmp/x", "/usr/bin/rm", {}},
        {"unlink in /tmp by a name ending in rm", 3, "/tmp/x", "/opt/farm", {kFileDeletion}},
        {"unlink in /tmp by a shell", 3, "/tmp/x", "/bin/bash", {kFileDeletion}},
        {"unlink in /dev/shm", 3, "/dev/shm/x", "/bin/bash", {kFileDeletion}},
        {"unlink of /tmpfile", 3, "/tmpfile", "/bin/bash", {}},
        {"unlink of /dev/shmfile", 3, "/dev/shmfile", "/bin/bash", {}},
        {"chmod in /tmp", 16, "/tmp/x", "/bin/bash", {}},
        {"own executable opened for write", 15, "/opt/app", "/opt/app", {kFileDeletion}},
        {"own executable opened for read", 18, "/opt/app", "/opt/app", {}},
        {"own executable created", 1, "/opt/app", "/opt/app", {kFileDeletion}},
        {"own executable truncated", 4, "/opt/app", "/opt/app", {kFileDeletion}},
        {"own executable renamed", 6, "/opt/app", "/opt/app", {}},
        {"own executable deleted under /tmp", 3, "/tmp/app", "/tmp/app", {kFileDeletion}},
        {"rm deleting itself", 3, "/tmp/bin/rm", "/tmp/bin/rm", {kFileDeletion}},
    };
    EventTaggerImpl tagger(true);
    for (const auto& c : cases) {
        EXPECT_THAT(tagFile(tagger, c.operation, c.path, c.executable),
                    ElementsAreArray(c.expected))
            << c.name;
    }
}

struct MountCase {
    const char* name;
    int16_t operation;
    const char* source;
    const char* target;
    int32_t flags;
    std::vector<TechniqueTag> expected;
};

// Extra flag bits still tag, so the bind bit is tested on its own. Targets below /run/systemd or
// /proc are skipped, but "/procfs" is not, so the match is by whole path component. Only a source
// of exactly "/" counts, and an unmount (operation 2) never tags.
TEST(EventTagger, BindMountOfRootRule) {
    const std::vector<MountCase> cases = {
        {"bind of / onto /mnt/host", 1, "/", "/mnt/host", 0x1000, {kEscapeToHost}},
        {"bind with other flags", 1, "/", "/mnt/host", 0x1000 | 0x4000 | 1, {kEscapeToHost}},
        {"below /run/systemd", 1, "/", "/run/systemd/unit", 0x1000, {}},
        {"below /proc", 1, "/", "/proc/1/root", 0x1000, {}},
        {"/procfs is not /proc", 1, "/", "/procfs", 0x1000, {kEscapeToHost}},
        {"plain mount of /", 1, "/", "/mnt/host", 0, {}},
        {"bind of another directory", 1, "/home", "/mnt/host", 0x1000, {}},
        {"unmount", 2, "/", "/mnt/host", 0x1000, {}},
    };
    EventTaggerImpl tagger(true);
    for (const auto& c : cases) {
        EXPECT_THAT(tagMount(tagger, c.operation, c.source, c.target, c.flags),
                    ElementsAreArray(c.expected))
            << c.name;
    }
}

// A disabled tagger leaves all three kinds untagged, and setEnabled(true) takes effect at the next
// tag() call. A ptrace record and a null pointer must pass through tag() without a crash, and the
// ptrace record's actions stay empty.
TEST(EventTagger, TagsNothingWhileDisabledAndIgnoresOtherKinds) {
    EventTaggerImpl tagger(false);
    EXPECT_THAT(tagProcess(tagger, {"LD_PRELOAD=/x.so"}), IsEmpty());
    EXPECT_THAT(tagFile(tagger, 3, "/tmp/x", "/bin/bash"), IsEmpty());
    EXPECT_THAT(tagMount(tagger, 1, "/", "/mnt", 0x1000), IsEmpty());

    tagger.setEnabled(true);
    EXPECT_THAT(tagProcess(tagger, {"LD_PRELOAD=/x.so"}), ElementsAreArray({kDynamicLinker}));

    std::shared_ptr<abschema::TelemData> ptrace = std::make_shared<abschema::PtraceEventData>();
    std::shared_ptr<abschema::TelemData> empty;
    tagger.tag(ptrace);
    tagger.tag(empty);
    EXPECT_TRUE(ptrace->asPtraceEvent()->actions.empty());
}

TEST(EventTagger, LogsMountDecisions) {
    // Captures the log output written while the lambda runs. The expected texts are matched as
    // literal substrings.
    const auto lines = TestSupport::logLinesOf([] {
        EventTaggerImpl tagger(true);
        tagMount(tagger, 2, "/dev/sda1", "/mnt", 0);
        tagMount(tagger, 1, "/", "/mnt/host", 0x1000);
    });
    ASSERT_TRUE(lines.has_value());
    EXPECT_THAT(*lines, HasSubstr("26 aa87:207 /dev/sda1"));
    EXPECT_THAT(*lines, HasSubstr("26 aa87:210 not a mount event"));
    EXPECT_THAT(*lines, HasSubstr("26 aa87:216 1611"));
}

class TaggingConfig : public ::testing::Test {
protected:
    // Runs after each test, so configuration set by one test never reaches the next.
    void TearDown() override { ConfigProps::instance().resetForTesting(); }
};

TEST_F(TaggingConfig, ObserverFollowsTaggingEnabled) {
    struct Case {
        const char* name;
        ConfigProps::Map config;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"missing key", {}, true},
        {"false", {{"tagging.enabled", ConfigValue::ofBool(false)}}, false},
        {"integer 0", {{"tagging.enabled", ConfigValue::ofInteger(0)}}, false},
        {"text TRUE", {{"tagging.enabled", ConfigValue::ofText("TRUE")}}, true},
        {"text yes", {{"tagging.enabled", ConfigValue::ofText("yes")}}, false},
    };
    for (const auto& c : cases) {
        // The tagger starts in the state opposite to the expected one, so a pass proves that
        // onConfigChanged set it. The cases show that a missing key leaves tagging on, text is
        // compared without regard to case ("TRUE" but not "yes"), and integer 0 turns tagging off.
        EventTaggerImpl tagger(!c.expected);
        PSConfigObserver observer(tagger);
        // Done before onConfigChanged, which reads the configuration as it stands at the call.
        ConfigProps::instance().resetForTesting(c.config);
        observer.onConfigChanged();
        EXPECT_EQ(tagger.enabled(), c.expected) << c.name;
    }
}

// No observer is called here. The test expects replace() alone to switch the process-wide tagger,
// first off and then on again.
TEST_F(TaggingConfig, ProcessWideTaggerIsSwitchedByConfigurationLoads) {
    EventTagger& tagger = EventTagger::instance();
    ConfigProps::instance().replace({{"tagging.enabled", ConfigValue::ofBool(false)}}, "{}", "");
    EXPECT_THAT(tagProcess(tagger, {"LD_PRELOAD=/x.so"}), IsEmpty());

    ConfigProps::instance().replace({{"tagging.enabled", ConfigValue::ofBool(true)}}, "{}", "");
    EXPECT_THAT(tagProcess(tagger, {"LD_PRELOAD=/x.so"}), ElementsAreArray({kDynamicLinker}));
}

}  // namespace
