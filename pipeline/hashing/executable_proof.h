#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "records/process_data.h"
#include "shared/non_copyable.h"

// Whether a digest stands for the program a process executed. The whole proof is here; the hash
// cache only keeps digests and the process sink asks this before it gives a record one.
//
// A digest is the record's when it was read from
//   1. the same file as the one that ran: the process's own link while the process runs it and
//      has executed nothing since (the capture confirms that), or the path it was run by, taken
//      only where that path names in the agent's view what it named in the process's, or, looked
//      up in the process's own root while that process still runs (`sameStart`), where nobody
//      but root could have changed what it names there since (`pathStandsForExecutable`), and
//      then only for the file of the executed inode and change time (`isExecutedFile`);
//   2. unchanged since the exec and through the read: either the status the file had at the exec
//      lay well in the past both at the exec and when the read began, and the file still showed
//      it after the read (`settled`: file times move in ticks, so a write in the tick of the last
//      change leaves that change time); or a process ran the file from the exec, or from before
//      the read's start, until after its end without executing anything in between (the kernel
//      refuses to write a file that a process runs) (`ranThroughout`);
//   3. on a file system where 2 can be known: one that nobody but root could have written behind
//      a running program (`writableOnlyByRoot`). An overlay shows the new bytes of a lower file
//      written behind it, a FUSE file system serves whatever its daemon says, and a file system
//      mounted only in another mount namespace may be either, mounted by anyone: a digest from
//      those is proven only for a file system that the agent sees mounted in its own table, not
//      served by a user's daemon, and a file that is root's and that nobody else may write.
// Every way to a new executable seen: "executed nothing" counts every call the capture saw by which
// a process may come to run another file under the same start: execve and execveat from their
// entry, and a prctl(PR_SET_MM) that did not fail from its return, as it can point the link at
// another file and back, and while it points elsewhere the kernel lets the file be written. The
// capture does not tell one PR_SET_MM from another, so each counts, for every process known to
// share that memory map (made with CLONE_VM); a process the capture no longer knows counts as
// having executed.
namespace ExecutableProof {

using View = abschema::ExecutableView;

// Whether the path a process was run by names, where it was looked up, what it named for the
// process at the exec. In the agent's view: the process ran in it, or, when that could not be
// read, it ran as root (no other user can make a view of their own that root's processes run in)
// and the file found is root's and writable by nobody else. In the process's own root
// (`inOwnRoot`), whatever view it ran in: it ran as root, so that only root could have changed
// its view since, and the file found is root's and writable by nobody else, so that no user could
// have given a file of theirs its inode and change time.
bool pathStandsForExecutable(View view, bool runByRoot, bool inOwnRoot, const struct stat& found);

// Whether a process that started `startTicks` clock ticks (`ticksPerSecond`) after the boot, which
// was at `bootTime` (ns since the epoch), is the one created at `createTime` (ns since the epoch,
// 0 when not known): a pid is soon given to another process once its own has ended.
bool sameStart(uint64_t createTime, uint64_t startTicks, uint64_t ticksPerSecond,
               uint64_t bootTime);

// Whether the file's last change, at `change`, lies far enough before `time` (ns since the epoch)
// that no write after that change can show it: a change in the same clock tick leaves the time.
bool changedWellBefore(const struct timespec& change, uint64_t time);

// Whether a file born at `birth` (when `hasBirth`) was there a clock tick and more before `time`:
// a file of the executed inode born before the exec that still exists is the executed file.
bool bornBefore(bool hasBirth, const struct timespec& birth, uint64_t time);

// The kinds of file system that the proof tells apart.
enum class Mount : uint8_t {
    Plain,       // a process's file cannot be written while it runs
    Stacked,     // an overlay: a lower file can be written behind the program
    RootsFuse,   // FUSE served by root
    UsersFuse,   // FUSE served by a user's daemon
};

// The file systems mounted in the agent's own mount namespace, by device and by mount id,
// read again whenever the kernel says the table changed.
//
// Threads: any; one lock around the table.
class MountTable : NonCopyable {
public:
    // The agent's own.
    static MountTable& agent();

    // `path`: a mount table in the format of /proc/self/mountinfo.
    explicit MountTable(std::string path);
    ~MountTable();

    // The kind of the file system of device `device`, or of mount `mountId` (0: none known); false
    // when neither is in the table.
    [[nodiscard]] bool kindOf(uint64_t device, uint64_t mountId, Mount& kind);
    // Reads the table again now.
    void reload();

private:
    void reloadIfChanged();  // requires mutex_
    void reloadLocked();     // requires mutex_

    const std::string path_;
    int fd_ = -1;  // held open: the kernel flags it when the table changes
    std::mutex mutex_;  // guards fd_, byDevice_, byMountId_ and loaded_
    std::unordered_map<uint64_t, Mount> byDevice_;
    std::unordered_map<uint64_t, Mount> byMountId_;
    bool loaded_ = false;
};

// Whether nobody but root could have written the file of `st` behind a process that ran it:
// rule 3. `path` names the file for a query of its mount id when its device is not in `mounts`.
bool writableOnlyByRoot(const struct stat& st, const std::string& path, MountTable& mounts);

// What is known of a read of a file, for rule 2.
struct Read {
    struct stat status {};  // at the open; the file showed it again after the read (`storable`)
    bool storable = true;   // false: the status moved during the read (see `readerRuns`)
    bool settled = false;   // the status's change lay a tick and more before the read began
    // A process ran the file when it was opened, with the capture's clock at `readerSince`
    // before that check, and runs it still, with the same start; false when there was none.
    bool readerRuns = false;
    int64_t readerPid = 0;
    uint64_t readerSince = 0;
};

// What is known of an execution whose record waits for a read's digest.
struct Execution {
    int64_t pid = 0;
    uint64_t execTime = 0;
    struct stat status {};     // of its file, when its record was checked
    bool changedWellBefore = false;  // its file's status lay well before the exec
    bool runs = false;  // its process ran the file when checked, and still does, same start
};

// A process that must have executed nothing since `since` for the digest to stand; the capture
// confirms it once it has read past the end of the read.
struct HistoryCheck {
    bool needed = false;
    int64_t pid = 0;
    uint64_t since = 0;
};

// Whether the digest of `read` is that of `execution`'s program; `confirm` and `confirmReader`
// receive what the capture must still confirm.
bool digestStands(const Read& read, const Execution& execution, HistoryCheck& confirm,
                  HistoryCheck& confirmReader);

}  // namespace ExecutableProof
