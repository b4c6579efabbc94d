// The file observer fed with synthetic events through the capture library's own parsers.

#include "capture/file/file_observer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

#include "capture/file/file_config_observer.h"
#include "capture/file/path_filter_engine.h"
#include "capture/process/interpreter_file_watcher_impl.h"
#include "capture/process/process_info_cache.h"
#include "capture/process/process_record_builder.h"
#include "core/config/config_loader.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_count.h"

namespace {

using abschema::FileEventData;
using TestSupport::SyntheticCapture;

// Drives the file observer with events built by SyntheticCapture and checks which file records
// reach a recording sink. Each fixture test loads one or more configuration texts into a
// FileConfigObserver and builds a SinspEventFileObserver over the sink, those rules, the
// interpreter watcher and the install root. It then dispatches every event and keeps the records
// that are FileEventData. The tests cover the event-kind table, how opens are classified, the
// agent's own activity, failed calls, renames, unlinks, permission changes, attribute ioctls and
// interpreter scripts. A last test checks, in a child process, that the process-wide rules follow
// configuration reloads.
constexpr uint64_t kTs = 1'700'000'000'000'000'000ULL;
// The process id of the synthetic process. Tests that need the agent's own process use getpid()
// instead.
constexpr int64_t kPid = 951'001;
// Directory descriptor given to openat and renameat2 so that a relative path resolves against the
// thread's working directory. For example, 'notes.txt' with cwd /root becomes '/root/notes.txt'.
constexpr int64_t kAtCwd = -100;
// The install root handed to every observer. It ends in a slash, and the InstallRoot test shows
// that the slash is what makes the root folder itself count as under it.
const std::string kInstallRoot = "/opt/vellacourts-test/ombrel-agent/";

// One sink and one interpreter watcher serve a whole test. sink_ gathers every record the observer
// emits, and watcher_ can be primed with watch() before run so that script opens reach it.
class FileObserverTest : public ::testing::Test {
protected:
    // Runs the capture through a fresh observer on rules loaded from `config`; the file records.
    std::vector<std::shared_ptr<FileEventData>> run(
        SyntheticCapture& capture, const std::string& config = R"({"file_events": {}})") {
        // Delegates with a single load, so the text is applied once before any event is
        // dispatched.
        return runAfterLoads(capture, {config});
    }

    // The same with rules loaded from each text in turn, as configuration reloads do.
    std::vector<std::shared_ptr<FileEventData>> runAfterLoads(
        SyntheticCapture& capture, const std::vector<std::string>& configs) {
        // The counter is shared with the loader lambda copied into the FileConfigObserver, so
        // successive applyConfig calls receive configs[0], configs[1] and so on. at() throws if
        // more loads are asked for than texts were given.
        auto next = std::make_shared<size_t>(0);
        auto rules = std::make_shared<falco::FileConfigObserver>(
            PathFilterEngine::create(), [configs, next] { return configs.at((*next)++); });
        // Every text is applied before the observer exists, so events are judged by the rules as
        // they stand after the last load.
        for (size_t load = 0; load < configs.size(); ++load) {
            rules->applyConfig();
        }
        auto observer =
            falco::SinspEventFileObserver::create(&sink_, rules, watcher_, kInstallRoot);
        // The tests index records by the order of the events they added, so they rely on records
        // arriving in event order.
        capture.dispatchTo(*observer);
        std::vector<std::shared_ptr<FileEventData>> files;
        // A record that is not a file event fails the test but is then dropped, so the returned
        // list holds only file records.
        for (const auto& record : sink_.records()) {
            auto file = std::dynamic_pointer_cast<FileEventData>(record);
            EXPECT_TRUE(file) << "a record of kind " << record->getType();
            if (file) {
                files.push_back(file);
            }
        }
        return files;
    }

    // Adds an openat exit event with seven parameters: result descriptor, directory descriptor,
    // path, flags, mode, device 0x801 and inode. A negative descriptor stands for a failed open.
    static void addOpenat(SyntheticCapture& capture, uint64_t ts, int64_t pid, int64_t fd,
                          const char* path, uint32_t flags, uint32_t mode = 0, uint64_t ino = 0) {
        capture.add(ts, pid, PPME_SYSCALL_OPENAT_2_X, 7, fd, kAtCwd, path, flags, mode,
                    uint32_t{0x801}, ino);
    }

    TestSupport::RecordingSink sink_;
    // Lives for the whole test, so a watch() made before run applies to the observer built inside
    // it.
    falco::special::ProcessFileWatcherImpl watcher_;
};

TEST_F(FileObserverTest, KindTableIsTheSameAtEveryTierAndANullEventIsRefused) {
    // One slot per event type. Its 14 non-zero entries mark the types the observer handles, and a
    // few of their values are pinned below.
    const auto kinds = falco::SinspEventFileObserver::buildKinds();
    ASSERT_EQ(kinds.size(), static_cast<size_t>(PPM_EVENT_MAX));
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](uint32_t kind) { return kind != 0; }),
              14);
    EXPECT_EQ(kinds[PPME_SYSCALL_OPENAT_2_X], 1u);
    EXPECT_EQ(kinds[PPME_SYSCALL_RENAMEAT2_X], 2u);
    EXPECT_EQ(kinds[PPME_SYSCALL_UNLINKAT_2_X], 3u);
    EXPECT_EQ(kinds[PPME_SYSCALL_FCHMOD_X], 4u);
    EXPECT_EQ(kinds[PPME_SYSCALL_IOCTL_3_E], 6u);
    // The loader returns an empty text and applyConfig is never called, so only the kind table and
    // the null check are exercised.
    auto rules =
        std::make_shared<falco::FileConfigObserver>(PathFilterEngine::create(), [] { return ""; });
    auto observer = falco::SinspEventFileObserver::create(&sink_, rules, watcher_, kInstallRoot);
    // The same table must come back for tiers 0, 1 and 7.
    for (const uint8_t tier : {0, 1, 7}) {
        EXPECT_EQ(observer->getEventKinds(tier, true), kinds);
    }
    // A null event is answered with false.
    EXPECT_FALSE(observer->handleEvent(nullptr));
}

TEST_F(FileObserverTest, OpensAreClassifiedByTheirFlagsAndOnlySuccessfulFileOpensCount) {
    SyntheticCapture capture;
    // Create time 4242 and cwd /root feed the record's createTime, its processKey and the path
    // that 'notes.txt' is joined to.
    scap_threadinfo& thread =
        capture.addProcess(kPid, "vim", "/usr/bin/vim", {"/etc/hosts"}, "/root", 4242);
    // Distinct uid, gid and loginuid values let the test tell which one lands in effectiveUid,
    // groupId and loginUid.
    thread.uid = 1000;
    thread.gid = 1001;
    thread.loginuid = 1002;
    addOpenat(capture, kTs, kPid, 3, "/etc/hosts", PPM_O_WRONLY, 0, 77);
    // creat parameters: descriptor 4, path, mode 0644, device, inode and a trailing 0.
    capture.add(kTs + 1, kPid, PPME_SYSCALL_CREAT_X, 6, int64_t{4}, "/etc/new.conf", uint32_t{0644},
                uint32_t{0x801}, uint64_t{78}, uint32_t{0});
    addOpenat(capture, kTs + 2, kPid, 5, "/etc/x", PPM_O_RDONLY | PPM_O_TRUNC);
    addOpenat(capture, kTs + 3, kPid, 6, "/etc/shadow", PPM_O_RDONLY);    // no read rule
    addOpenat(capture, kTs + 4, kPid, -13, "/etc/denied", PPM_O_WRONLY);  // failed
    addOpenat(capture, kTs + 5, kPid, 7, "/etc/cron.d",
              PPM_O_RDWR | PPM_O_DIRECTORY);                              // not a file
    addOpenat(capture, kTs + 6, kPid, 8, "/home/u/notes", PPM_O_WRONLY);  // not in the rules
    addOpenat(capture, kTs + 7, kPid, 9, "notes.txt", PPM_O_WRONLY);      // joined to the cwd
    // The older openat layout: its exit carries the descriptor alone, so the record has no mode.
    capture.add(kTs + 8, kPid, PPME_SYSCALL_OPENAT_E, 4, kAtCwd, "/etc/old-layout",
                uint32_t{PPM_O_WRONLY | PPM_O_CREAT}, uint32_t{0600});
    capture.add(kTs + 8, kPid, PPME_SYSCALL_OPENAT_X, 1, int64_t{10});

    // Nine opens give five records: /etc/hosts, /etc/new.conf, /etc/x, /root/notes.txt and
    // /etc/old-layout. /root/ is among the default write rules, while /home/u/notes matches none.
    // The shadow read, the failed open and the directory open are also dropped.
    const auto records = run(capture);
    ASSERT_EQ(records.size(), 5u);
    const FileEventData& hosts = *records[0];
    EXPECT_EQ(hosts.operation, FileEventData::kOpenForWrite);
    EXPECT_EQ(hosts.path, "/etc/hosts");
    EXPECT_EQ(hosts.openFlags, static_cast<uint32_t>(PPM_O_WRONLY));
    EXPECT_EQ(hosts.inode, 77u);
    EXPECT_EQ(hosts.device, 0x801u);
    EXPECT_EQ(hosts.eventTime, kTs);
    EXPECT_EQ(hosts.pid, kPid);
    EXPECT_EQ(hosts.createTime, 4242u);
    // The key combines the pid, the create time and a hash of the process name with its arguments.
    EXPECT_EQ(hosts.processKey,
              makeProcessKey(kPid, 4242, falco::processNameHash("vim", {"/etc/hosts"})));
    EXPECT_EQ(hosts.effectiveUid, 1000u);
    EXPECT_EQ(hosts.groupId, 1001u);
    EXPECT_EQ(hosts.loginUid, 1002u);
    EXPECT_EQ(hosts.executable, "vim");
    EXPECT_EQ(hosts.exePath, "/usr/bin/vim");
    // No watched interpreter opened this file, so no hash is asked for.
    EXPECT_FALSE(hosts.hashWanted);

    EXPECT_EQ(records[1]->path, "/etc/new.conf");
    EXPECT_EQ(records[1]->operation, FileEventData::kOpenForWrite);
    // creat has no flags argument. The record's flags are set to write plus create, and the mode
    // comes from the creat's own parameter.
    EXPECT_EQ(records[1]->openFlags, static_cast<uint32_t>(PPM_O_WRONLY | PPM_O_CREAT))
        << "a creat creates";
    EXPECT_EQ(records[1]->mode, 0644u);

    EXPECT_EQ(records[2]->path, "/etc/x");
    EXPECT_EQ(records[2]->operation, FileEventData::kOpenForRead)
        << "a truncating read is judged as a write";
    EXPECT_EQ(records[2]->openFlags,
              static_cast<uint32_t>(PPM_O_RDONLY | PPM_O_TRUNC | PPM_O_CREAT));

    EXPECT_EQ(records[3]->path, "/root/notes.txt");

    // The enter and exit events share kTs + 8 and give one record. It is a write because of the
    // enter's flags, and the enter's 0600 mode is not carried over.
    EXPECT_EQ(records[4]->path, "/etc/old-layout");
    EXPECT_EQ(records[4]->operation, FileEventData::kOpenForWrite);
    EXPECT_EQ(records[4]->mode, 0u);
}

TEST_F(FileObserverTest, TheAgentsOwnActivityIsLeftOutOnlyUnderItsInstallRoot) {
    // The agent is told apart by its pid. Giving the synthetic process getpid() makes its events
    // the agent's own.
    const int64_t self = getpid();
    SyntheticCapture capture;
    capture.addProcess(self, "ombrel", "/opt/vellacourts-test/ombrel-agent/bin/ombrel");
    capture.addProcess(kPid, "sh", "/usr/bin/sh");
    const std::string ownFile = kInstallRoot + "etc/agent.conf";
    addOpenat(capture, kTs, self, 3, ownFile.c_str(), PPM_O_WRONLY);
    addOpenat(capture, kTs + 1, self, 4, "/etc/hosts", PPM_O_WRONLY);
    addOpenat(capture, kTs + 2, kPid, 3, ownFile.c_str(), PPM_O_WRONLY);
    capture.add(kTs + 3, self, PPME_SYSCALL_RENAME_X, 3, int64_t{0},
                (kInstallRoot + "etc/a").c_str(), (kInstallRoot + "etc/b").c_str());
    capture.add(kTs + 4, self, PPME_SYSCALL_UNLINK_2_X, 2, int64_t{0}, ownFile.c_str());
    capture.add(kTs + 5, self, PPME_SYSCALL_CHMOD_X, 3, int64_t{0}, ownFile.c_str(),
                uint32_t{0600});
    // Out of its root, a rename by the agent is judged like anyone's.
    capture.add(kTs + 6, self, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, (kInstallRoot + "etc/c").c_str(),
                "/etc/ombrel-moved");
    // Another process's work on the agent's own files is reported.
    const std::string movedFile = kInstallRoot + "etc/agent.conf.old";
    capture.add(kTs + 7, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, ownFile.c_str(),
                movedFile.c_str());
    capture.add(kTs + 8, kPid, PPME_SYSCALL_UNLINK_2_X, 2, int64_t{0}, movedFile.c_str());
    capture.add(kTs + 9, kPid, PPME_SYSCALL_CHMOD_X, 3, int64_t{0}, ownFile.c_str(),
                uint32_t{0666});

    // This rule watches the whole tree holding the install root. Anything dropped there is
    // therefore dropped because of who acted, not because no rule matched.
    const std::string config = R"({"file_events": {"ingress": ["+^/opt/vellacourts-test/"]}})";
    const auto records = run(capture, config);
    // Ten events give six records: the agent's write to /etc/hosts, the other process's write to
    // agent.conf, the agent's rename out of its root, and the other process's rename, unlink and
    // chmod. The agent's open, rename, unlink and chmod inside its root are dropped.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0]->path, "/etc/hosts");
    EXPECT_EQ(records[0]->pid, self);
    EXPECT_EQ(records[1]->path, ownFile);
    EXPECT_EQ(records[1]->pid, kPid);
    EXPECT_EQ(records[2]->operation, FileEventData::kRename);
    EXPECT_EQ(records[2]->renameTarget, "/etc/ombrel-moved");
    EXPECT_EQ(records[2]->pid, self);
    // Expected operation and path of records 3 to 5, all made by kPid, in event order.
    const struct {
        int32_t operation;
        std::string path;
    } others[] = {{FileEventData::kRename, ownFile},
                  {FileEventData::kUnlink, movedFile},
                  {FileEventData::kChmod, ownFile}};
    for (std::size_t i = 0; i < std::size(others); ++i) {
        const auto& record = records[3 + i];
        EXPECT_EQ(record->operation, others[i].operation) << i;
        EXPECT_EQ(record->path, others[i].path) << i;
        EXPECT_EQ(record->pid, kPid) << i;
    }
    // A rename record keeps the old name as path and the new name as renameTarget.
    EXPECT_EQ(records[3]->renameTarget, movedFile);
}

// Without descriptor information (the library missed the state of the descriptor) an open still
// counts when its descriptor is not negative: path and flags come from the event.
TEST_F(FileObserverTest, AnOpenWithoutDescriptorInformationTakesItsFlagsFromTheEvent) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "vim", "/usr/bin/vim");
    capture.add(kTs, kPid, PPME_SYSCALL_OPEN_X, 6, int64_t{3}, "/etc/hosts",
                uint32_t{PPM_O_WRONLY | PPM_O_APPEND}, uint32_t{0640}, uint32_t{0x801}, uint64_t{77});
    capture.add(kTs + 1, kPid, PPME_SYSCALL_OPEN_X, 6, int64_t{4}, "/etc/shadow",
                uint32_t{PPM_O_RDONLY}, uint32_t{0}, uint32_t{0x801}, uint64_t{78});
    capture.add(kTs + 2, kPid, PPME_SYSCALL_OPEN_X, 6, int64_t{-13}, "/etc/passwd",
                uint32_t{PPM_O_WRONLY}, uint32_t{0}, uint32_t{0}, uint64_t{0});
    // Descriptor 0 is a working open like any other (standard input closed before it).
    capture.add(kTs + 3, kPid, PPME_SYSCALL_OPEN_X, 6, int64_t{0}, "/etc/group",
                uint32_t{PPM_O_WRONLY}, uint32_t{0}, uint32_t{0x801}, uint64_t{79});
    // A creat carries no flags: it opens for writing and creates, nothing more.
    capture.add(kTs + 4, kPid, PPME_SYSCALL_CREAT_X, 6, int64_t{5}, "/etc/made", uint32_t{0600},
                uint32_t{0x801}, uint64_t{80}, uint32_t{0});

    // Built by hand instead of through run(), so that each event's descriptor information can be
    // cleared before the observer handles it.
    auto rules = std::make_shared<falco::FileConfigObserver>(
        PathFilterEngine::create(), [] { return std::string(R"({"file_events": {}})"); });
    rules->applyConfig();
    auto observer = falco::SinspEventFileObserver::create(&sink_, rules, watcher_, kInstallRoot);
    // Queries the kind table at the high tier before any event is handled. The returned table is
    // not used here.
    observer->getEventKinds(falco::kTierHigh, true);
    // Only open and creat exits reach the observer, each with its descriptor information set to
    // null. Path and flags must therefore come from the event's own parameters.
    capture.forEach([&](sinsp_evt* event) {
        if (event->get_type() == PPME_SYSCALL_OPEN_X || event->get_type() == PPME_SYSCALL_CREAT_X) {
            event->set_fd_info(nullptr);
            observer->handleEvent(event);
        }
    });
    const auto records = sink_.records();
    // Five events give three records: /etc/hosts, /etc/group on descriptor 0, and /etc/made.
    // /etc/shadow is a read with no read rule, and /etc/passwd failed with -13.
    ASSERT_EQ(records.size(), 3u);
    const auto* record = records[0]->asFileEvent();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->path, "/etc/hosts");
    EXPECT_EQ(record->operation, FileEventData::kOpenForWrite);
    // APPEND is kept next to WRONLY, because the flags are the event's own as given.
    EXPECT_EQ(record->openFlags, static_cast<uint32_t>(PPM_O_WRONLY | PPM_O_APPEND));
    EXPECT_EQ(record->mode, 0640u);
    EXPECT_EQ(record->pid, kPid);
    const auto* onZero = records[1]->asFileEvent();
    ASSERT_NE(onZero, nullptr);
    EXPECT_EQ(onZero->path, "/etc/group");
    EXPECT_EQ(onZero->operation, FileEventData::kOpenForWrite);
    const auto* created = records[2]->asFileEvent();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->path, "/etc/made");
    EXPECT_EQ(created->openFlags, static_cast<uint32_t>(PPM_O_WRONLY | PPM_O_CREAT));
    EXPECT_EQ(created->mode, 0600u);
}

// Any negative result is a refused open, whatever the error: nothing was opened, so nothing is
// reported, for every kind of open. Descriptor 0 is a descriptor like any other.
TEST_F(FileObserverTest, EveryRefusedOpenIsNoOpenWhateverItsError) {
    // Each result is tried on an open, a creat and an openat, on the paths /etc/N, /etc/Nc and
    // /etc/Na.
    const struct {
        const char* name;
        int64_t result;
        bool reported;
    } results[] = {
        {"descriptor 0", 0, true},
        {"EPERM (an immutable file)", -EPERM, false},
        {"ENOENT", -ENOENT, false},
        {"EACCES", -EACCES, false},
        {"EEXIST", -EEXIST, false},
        {"EROFS", -EROFS, false},
        {"the lowest error number", -4095, false},
    };
    SyntheticCapture capture;
    capture.addProcess(kPid, "vim", "/usr/bin/vim");
    uint64_t ts = kTs;
    for (const auto& r : results) {
        // ts advances by four per result (three opens, then the close pair sharing one value), so
        // the base names are /etc/0, /etc/4, /etc/8 and so on.
        const std::string path = std::string("/etc/") + std::to_string(ts - kTs);
        capture.add(ts++, kPid, PPME_SYSCALL_OPEN_X, 6, r.result, path.c_str(),
                    uint32_t{PPM_O_WRONLY}, uint32_t{0}, uint32_t{0x801}, uint64_t{0});
        capture.add(ts++, kPid, PPME_SYSCALL_CREAT_X, 6, r.result, (path + "c").c_str(),
                    uint32_t{0644}, uint32_t{0x801}, uint64_t{0}, uint32_t{0});
        addOpenat(capture, ts++, kPid, r.result, (path + "a").c_str(), PPM_O_WRONLY);
        // A closed descriptor 0 between the opens, so that each may give it again.
        capture.add(ts, kPid, PPME_SYSCALL_CLOSE_E, 1, int64_t{0});
        capture.add(ts++, kPid, PPME_SYSCALL_CLOSE_X, 1, int64_t{0});
    }

    // Only the descriptor 0 row is expected to give records, one per kind of open.
    const auto records = run(capture);
    std::set<std::string> reported;
    for (const auto& record : records) {
        // Every open here used WRONLY or creat, so each reported one must be a write.
        EXPECT_EQ(record->operation, FileEventData::kOpenForWrite) << record->path;
        reported.insert(record->path);
    }
    ts = kTs;
    for (const auto& r : results) {
        SCOPED_TRACE(r.name);
        const std::string path = std::string("/etc/") + std::to_string(ts - kTs);
        // Same step of four as the loop that built the events, so each row finds its own three
        // paths.
        ts += 4;
        for (const std::string& opened : {path, path + "c", path + "a"}) {
            EXPECT_EQ(reported.count(opened), r.reported ? 1u : 0u) << opened;
        }
    }
    // Three records: the open, the creat and the openat that returned descriptor 0. None of the
    // six negative results gives a record.
    EXPECT_EQ(records.size(), 3u);
}

// The install root's own folder is under it; a name that only begins like it, or the folder's name
// without its slash, is not.
TEST(InstallRoot, APathIsUnderTheRootFromTheRootItselfOn) {
    // The root is given with its trailing slash, as kInstallRoot is in the fixture.
    const std::string root = "/opt/ombrel/";
    const struct {
        const char* path;
        bool under;
    } cases[] = {
        {"/opt/ombrel/", true}, {"/opt/ombrel/var/log", true},
        {"/opt/ombrel", false}, {"/opt/ombrelx/", false}, {"/opt/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(falco::isUnderInstallRoot(c.path, root), c.under) << c.path;
    }
}

TEST_F(FileObserverTest, RenamesUnlinksAndPermissionChangesThatFailedAreNotReported) {
    SyntheticCapture capture;
    // cwd is /tmp. fd 5 is /etc/passwd with inode 99 and fd 0 is /etc/group, so the fchmod calls
    // on those descriptors resolve to paths.
    capture.addProcess(kPid, "mv", "/usr/bin/mv", {}, "/tmp");
    capture.addFileFd(kPid, 5, "/etc/passwd", PPM_O_RDONLY).ino = 99;
    capture.addFileFd(kPid, 0, "/etc/group", PPM_O_RDONLY);
    // renameat2 parameters: result, old directory descriptor, old path, new directory descriptor,
    // new path and a flags word.
    capture.add(kTs, kPid, PPME_SYSCALL_RENAMEAT2_X, 6, int64_t{0}, kAtCwd, "/tmp/a", kAtCwd,
                "/etc/cron.d/job", uint32_t{0});
    capture.add(kTs + 1, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{-13}, "/tmp/b",
                "/etc/cron.d/job2");
    // This rename succeeded, but neither /tmp path is watched, so it is dropped.
    capture.add(kTs + 2, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, "/tmp/c", "/tmp/d");
    capture.add(kTs + 3, kPid, PPME_SYSCALL_UNLINK_2_X, 2, int64_t{0}, "/etc/old");
    capture.add(kTs + 4, kPid, PPME_SYSCALL_UNLINK_2_X, 2, int64_t{-2}, "/etc/missing");
    capture.add(kTs + 5, kPid, PPME_SYSCALL_CHMOD_X, 3, int64_t{0}, "/usr/bin/tool",
                uint32_t{04755});
    capture.add(kTs + 6, kPid, PPME_SYSCALL_CHMOD_X, 3, int64_t{-1}, "/usr/bin/tool",
                uint32_t{0777});
    capture.add(kTs + 7, kPid, PPME_SYSCALL_FCHMOD_X, 3, int64_t{0}, int64_t{5}, uint32_t{0666});
    capture.add(kTs + 8, kPid, PPME_SYSCALL_FCHMOD_X, 3, int64_t{0}, int64_t{9},
                uint32_t{0666});  // no such fd
    // Taken away from where the rules watch: the old path alone asks for the record.
    capture.add(kTs + 9, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, "/etc/shadow",
                "/tmp/shadow");
    // Descriptor 0 is a descriptor like any other: here a file given as standard input.
    capture.add(kTs + 10, kPid, PPME_SYSCALL_FCHMOD_X, 3, int64_t{0}, int64_t{0}, uint32_t{0640});

    const auto records = run(capture);
    // Six records: the rename into /etc/cron.d, the unlink of /etc/old, the chmod of
    // /usr/bin/tool, the fchmod of fd 5, the rename away from /etc/shadow and the fchmod of fd 0.
    // The rename failing with -13, the unlink with -2, the chmod with -1, the fchmod of unknown fd
    // 9 and the /tmp-only rename are dropped.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[5]->operation, FileEventData::kChmod);
    EXPECT_EQ(records[5]->path, "/etc/group");
    EXPECT_EQ(records[5]->mode, 0640u);
    EXPECT_EQ(records[4]->operation, FileEventData::kRename);
    EXPECT_EQ(records[4]->path, "/etc/shadow");
    EXPECT_EQ(records[4]->renameTarget, "/tmp/shadow");
    EXPECT_EQ(records[0]->operation, FileEventData::kRename);
    EXPECT_EQ(records[0]->path, "/tmp/a");
    EXPECT_EQ(records[0]->renameTarget, "/etc/cron.d/job");
    EXPECT_EQ(records[1]->operation, FileEventData::kUnlink);
    EXPECT_EQ(records[1]->path, "/etc/old");
    EXPECT_EQ(records[2]->operation, FileEventData::kChmod);
    EXPECT_EQ(records[2]->path, "/usr/bin/tool");
    EXPECT_EQ(records[2]->mode, 04755u);
    EXPECT_EQ(records[3]->operation, FileEventData::kChmod);
    EXPECT_EQ(records[3]->path, "/etc/passwd");
    EXPECT_EQ(records[3]->mode, 0666u);
    // The inode comes from the descriptor's state, which is the 99 set on fd 5.
    EXPECT_EQ(records[3]->inode, 99u);
}

// An event that lacks its mode (a shorter layout of the call) tells nothing of the new permissions:
// the record says 0, never a mode the call did not set.
TEST_F(FileObserverTest, APermissionChangeWithoutItsModeIsReportedWithModeZero) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "chmod", "/usr/bin/chmod");
    capture.addFileFd(kPid, 5, "/etc/passwd", PPM_O_RDONLY);
    // A parameter count of 2 gives only result and path (or descriptor), with no mode parameter.
    capture.add(kTs, kPid, PPME_SYSCALL_CHMOD_X, 2, int64_t{0}, "/usr/bin/tool");
    capture.add(kTs + 1, kPid, PPME_SYSCALL_FCHMOD_X, 2, int64_t{0}, int64_t{5});

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->path, "/usr/bin/tool");
    EXPECT_EQ(records[1]->path, "/etc/passwd");
    for (const auto& record : records) {
        EXPECT_EQ(record->operation, FileEventData::kChmod) << record->path;
        EXPECT_EQ(record->mode, 0u) << record->path;
    }
}

// A path that the library could not make absolute (it knows no working directory for a thread it
// never saw) names no file a rename can be judged by.
TEST_F(FileObserverTest, ARenameWithAPathThatStaysRelativeIsLeftOut) {
    SyntheticCapture capture;
    // No addProcess call, so the thread is unknown. The first two renames are relative on the old
    // side and then on the new side. Only the third, absolute on both sides, is reported.
    capture.add(kTs, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, "job", "/etc/cron.d/job");
    capture.add(kTs + 1, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, "/etc/cron.d/job", "job");
    capture.add(kTs + 2, kPid, PPME_SYSCALL_RENAME_X, 3, int64_t{0}, "/tmp/job", "/etc/cron.d/job");
    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->path, "/tmp/job");
}

TEST_F(FileObserverTest, AnUnlinkBelowADirectoryDescriptorKeepsTheFilesOwnIdentity) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "rm", "/usr/bin/rm", {"-r", "/etc/app"});
    // fd 4 is a directory with inode 1234. The relative name 'conf' is joined to its path, giving
    // /etc/app/conf.
    scap_fdinfo& directory = capture.addFd(kPid, 4);
    directory.type = SCAP_FD_DIRECTORY;
    directory.ino = 1234;
    std::strcpy(directory.info.fname, "/etc/app");
    // unlinkat parameters: result 0, directory descriptor 4, relative name and flags 0.
    capture.add(kTs, kPid, PPME_SYSCALL_UNLINKAT_2_X, 4, int64_t{0}, int64_t{4}, "conf",
                uint32_t{0});

    const auto records = run(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->path, "/etc/app/conf");
    EXPECT_EQ(records[0]->inode, 0u) << "the directory's inode is not the file's";
    EXPECT_EQ(records[0]->device, 0u);
}

TEST_F(FileObserverTest, AttributeIoctlsOnRegularFilesAreReported) {
    SyntheticCapture capture;
    capture.addProcess(kPid, "chattr", "/usr/bin/chattr");
    capture.addFileFd(kPid, 3, "/etc/passwd", PPM_O_RDONLY);
    capture.addFileFd(kPid, 5, "/etc/hosts", PPM_O_RDONLY);
    // A socket descriptor. The request sent to it at kTs + 3 gives no record, because its target
    // is not a regular file.
    scap_fdinfo& socket = capture.addFd(kPid, 4);
    socket.type = SCAP_FD_IPV4_SOCK;
    // ioctl enter parameters: descriptor, request and argument. Two different requests on fd 3
    // each give a record.
    capture.add(kTs, kPid, PPME_SYSCALL_IOCTL_3_E, 3, int64_t{3}, uint64_t{0x40086602},
                uint64_t{0});
    capture.add(kTs + 1, kPid, PPME_SYSCALL_IOCTL_3_E, 3, int64_t{3}, uint64_t{0x401c5820},
                uint64_t{0});
    // A terminal request on another file: not an attribute change, so not reported.
    capture.add(kTs + 2, kPid, PPME_SYSCALL_IOCTL_3_E, 3, int64_t{5}, uint64_t{0x5401},
                uint64_t{0});
    capture.add(kTs + 3, kPid, PPME_SYSCALL_IOCTL_3_E, 3, int64_t{4}, uint64_t{0x40086602},
                uint64_t{0});

    const auto records = run(capture);
    // Two records, both for fd 3. The terminal request on fd 5 and the request on the socket give
    // none.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record->operation, FileEventData::kSetXattr);
        EXPECT_EQ(record->path, "/etc/passwd");
    }
}

TEST_F(FileObserverTest, ScriptOpensRejectedByTheRulesGoToTheInterpreterWatcher) {
    const std::string withReadRule = R"({"file_events": {"ingress_read": ["+^/etc/"]}})";
    SyntheticCapture capture;
    capture.addProcess(kPid, "python3", "/usr/bin/python3", {"run.py"}, "/home/u");
    // Marks kPid as running the python3 interpreter from kTs. The three opens come later.
    watcher_.watch(kTs, kPid, "/usr/bin/python3");
    addOpenat(capture, kTs + 1'000'000, kPid, 3, "run.py", PPM_O_RDONLY);
    addOpenat(capture, kTs + 2'000'000, kPid, 4, "/home/u/out.txt", PPM_O_WRONLY);
    addOpenat(capture, kTs + 3'000'000, kPid, 5, "/etc/hosts", PPM_O_RDONLY);

    // Only a read rule for /etc/ is set. run.py (joined to /home/u) and out.txt match no rule, yet
    // they are reported with hashWanted because the watcher claims them. /etc/hosts is taken by
    // the rule itself and asks for no hash.
    auto records = run(capture, withReadRule);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->path, "/home/u/run.py");
    EXPECT_EQ(records[0]->operation, FileEventData::kOpenForRead);
    EXPECT_TRUE(records[0]->hashWanted);
    EXPECT_EQ(records[1]->path, "/home/u/out.txt");
    EXPECT_EQ(records[1]->operation, FileEventData::kOpenForWrite);
    EXPECT_TRUE(records[1]->hashWanted);
    EXPECT_EQ(records[2]->path, "/etc/hosts") << "accepted by the read rules";
    EXPECT_FALSE(records[2]->hashWanted);
}

TEST_F(FileObserverTest, WithoutReadRulesScriptReadsAreNotLookedAt) {
    // Never a read rule, or one that a reload dropped: it stays listed, inactive, until the next
    // load, and is no rule in force.
    const std::vector<std::vector<std::string>> loadings = {
        {R"({"file_events": {}})"},
        {R"({"file_events": {"ingress_read": ["+^/etc/"]}})", R"({"file_events": {}})"},
    };
    // Two histories: no read rule ever, and a read rule loaded and then dropped by a second load.
    // In both, the script read of run.py must give no record.
    for (const auto& loads : loadings) {
        SCOPED_TRACE(loads.front());
        SyntheticCapture capture;
        capture.addProcess(kPid, "python3", "/usr/bin/python3", {"run.py"}, "/home/u");
        watcher_.watch(kTs, kPid, "/usr/bin/python3");
        addOpenat(capture, kTs + 1'000'000, kPid, 3, "/home/u/run.py", PPM_O_RDONLY);
        EXPECT_TRUE(runAfterLoads(capture, loads).empty());
    }
}

// What the child logged from the mark of `step` to the next mark.
std::string stepLog(const std::string& log, const std::string& step) {
    // The child prints '<<name>>' before each step. A step's log runs to the next line starting
    // with '<<', or to the end of the log.
    const std::string mark = "<<" + step + ">>\n";
    const size_t begin = log.find(mark);
    // An unknown step gives an empty log rather than a failure.
    if (begin == std::string::npos) {
        return "";
    }
    const size_t from = begin + mark.size();
    // With no later mark, find returns npos. npos - from is then larger than what remains, so
    // substr takes the rest.
    return log.substr(from, log.find("\n<<", from) - from);
}

// The texts of the rules that a step's log lists with line `line`, in order.
std::vector<std::string> listedRules(const std::string& log, int line) {
    // Lines are matched on the tag anywhere in them, and the text after the tag is kept.
    const std::string tag = "36535:" + std::to_string(line) + " ";
    std::vector<std::string> listed;
    size_t at = 0;
    while (at < log.size()) {
        // The last line may lack a newline. min keeps end inside the log, and at = end + 1 then
        // ends the loop.
        const size_t end = std::min(log.find('\n', at), log.size());
        const size_t found = log.substr(at, end - at).find(tag);
        if (found != std::string::npos) {
            listed.push_back(log.substr(at + found + tag.size(), end - at - found - tag.size()));
        }
        at = end + 1;
    }
    return listed;
}

// The agent's own rules, made at the first rule check, follow every load of agent.conf: the load
// notifies the configuration observers and the rules are read anew from the new text. A text whose
// rules cannot be used is logged once and leaves the rules of the last good one in force. Run in a
// child, so that the process-wide store, observers and rules of this program stay as they were.
TEST(AgentFileRules, FollowEveryConfigurationLoadAndOutliveOneTheyCannotUse) {
    // Each step writes its text to agent.conf, loads it, and probes five path and operation pairs
    // against the process-wide rules.
    struct Step {
        std::string name;
        std::string config;
        std::string decisions;  // one digit per probe below: 1 reported, 0 not
    };
    // Worked through: 'first' reports the /opt/app/ write and the default /etc/ write. 'changed'
    // drops /opt/app/, reports /srv/data/ but not /srv/data/tmp/, and reports the /home/ read. 'no
    // rules' must leave the 'changed' decisions as they were.
    const std::vector<Step> steps = {
        // A text of file_events alone sets no setting, and a load that sets none keeps the
        // previous text: each step sets one.
        {"first", R"({"tier": "L", "file_events": {"ingress": ["+^/opt/app/"]}})", "10010"},
        {"changed",
         R"({"tier": "L", "file_events": {"ingress": ["+^/srv/data/"],
             "egress": ["-^/srv/data/tmp/"], "ingress_read": ["+^/home/"]}})",
         "01011"},
        {"no rules", R"({"tier": "L"})", "01011"},
    };
    struct Probe {
        const char* path;
        int operation;
    };
    const std::vector<Probe> probes = {
        {"/opt/app/x", falco::FileConfigObserver::kWrite},
        {"/srv/data/x", falco::FileConfigObserver::kWrite},
        {"/srv/data/tmp/x", falco::FileConfigObserver::kWrite},
        {"/etc/passwd", falco::FileConfigObserver::kWrite},
        {"/home/u/doc", falco::FileConfigObserver::kRead},
    };
    TestSupport::TempDir dir;
    const std::string base = (dir / "agent.conf").string();

    // The optional holds what the child logged and the string it returned. An empty one fails the
    // test at once.
    const std::optional<TestSupport::LoggedRun> run = TestSupport::logLinesAndResultOf([&] {
        std::string decisions;
        for (const Step& step : steps) {
            // Truncating rewrite, so the file holds only this step's text.
            std::ofstream(base, std::ios::trunc) << step.config;
            std::fputs(("<<" + step.name + ">>\n").c_str(), stdout);
            // A failed load puts a marker into the compared string, so it shows up in the result
            // and not only in the log.
            if (!Agent::loadConfig(base, "").ok()) {
                decisions += "(not loaded)";
            }
            // As the file observer asks at each file event; the first call makes the rules.
            const auto rules = falco::FileConfigObserver::instance();
            for (const Probe& probe : probes) {
                decisions += rules->shouldReport(probe.path, probe.operation) ? '1' : '0';
            }
            decisions += ' ';
        }
        return decisions;
    });
    ASSERT_TRUE(run);
    std::string expected;
    for (const Step& step : steps) {
        expected += step.decisions + " ";
    }
    EXPECT_EQ(run->result, expected) << "paths reported after each load, in the order of the steps";

    // The eight default write rules that lead each listing, written in the log's own format. Two
    // of them share the number 6.
    const std::vector<std::string> defaults = {
        "[1] +^ AD ->0 /etc/",           "[2] +^ AD ->0 /boot/",           "[3] +^ AD ->0 /root/",
        "[4] +^ AD ->0 /bin/",           "[5] +^ AD ->0 /sbin/",           "[6] :^ AD ->0 /usr/",
        "[6] +^ AD ->6 /usr/bin/ /usr/", "[7] +^ AD ->6 /usr/sbin/ /usr/",
    };
    const std::string changed = stepLog(run->log, "changed");
    // Ten write rules after 'changed': the eight defaults, the first load's /opt/app/ rule still
    // listed, and the new /srv/data/ rule.
    const std::vector<std::string> writes = listedRules(changed, 133);
    ASSERT_EQ(writes.size(), 10u) << changed;
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 8), defaults)
        << "the default rules stay first";
    // Configured rules are numbered by a counter of the whole program: write, read, then linked.
    const int64_t first = std::stoll(writes[9].substr(1));
    const auto numbered = [](int64_t id, const std::string& rest) {
        return "[" + std::to_string(id) + "] " + rest;
    };
    EXPECT_EQ(writes[8], numbered(first - 1, "+^    ->0 /opt/app/"))
        << "the first load's, inactive";
    EXPECT_EQ(writes[9], numbered(first, "+^ A  ->0 /srv/data/"));
    EXPECT_EQ(listedRules(changed, 136),
              std::vector<std::string>{numbered(first + 1, "+^ A  ->0 /home/")});
    EXPECT_EQ(listedRules(changed, 139),
              std::vector<std::string>{
                  numbered(first + 2, "-^ A  ->" + std::to_string(first) + " /srv/data/tmp/")})
        << "linked to the write rule it overturns";

    const std::string noRules = stepLog(run->log, "no rules");
    // The tag with 127 appears once in the whole log, and as a warning within the 'no rules' step.
    EXPECT_EQ(TestSupport::countOccurrences(run->log, "36535:127 "), 1u) << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(noRules, 'W', "36535:127 2 ")) << noRules;
    // After the failed load, the write listing is the same ten rules as after 'changed'.
    EXPECT_EQ(listedRules(noRules, 133), writes)
        << "the listing after a failed load shows the rules still in force";
}

}  // namespace
