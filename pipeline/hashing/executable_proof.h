#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/hashing/files_below.h"
#include "pipeline/hashing/mount_table.h"
#include "records/process_data.h"

// Whether a digest stands for the program a process executed. The whole proof is here; the hash
// cache only keeps digests and the process sink asks this before it gives a record one.
//
// A digest is the record's when it was read from
//   1. the same file as the one that ran (Identity): a file is known by its device, inode number
//      and change time, never by a path. The process's own link is that file while the process
//      runs it and has executed nothing since (the capture confirms that). A file found by the
//      path it was run by counts only on the device of the executed file (`onExecutedDevice`),
//      which the capture's exec event gives with the inode and change time, read by the kernel at
//      the exec itself; with a driver that does not send it, a file found by path gets no digest.
//      The device is matched as the kernel knows it, through the super block of the mount the
//      file was read through, where `stat` shows another (btrfs's subvolumes, overlays' layers).
//      One btrfs numbers the inodes of each of its subvolumes afresh, so the file, by path or
//      through the link, must also lie in the executed file's subvolume, which the exec event
//      gives with the device (`inExecutedSubvolume`: statx's subvolume of the file as opened; a
//      driver that sends the device without the subvolume gives neither). The hash cache keys its
//      digests by the same identity and by the unique id of the mount the file was read through,
//      which the kernel never hands on, so that a device number given to the next file system or
//      subvolume once its own is gone finds no entry (HashCacheKey). For the same reason a file
//      found by path, or by handle, stands only through a mount that held the executed file
//      system at the exec (`onExecutedFileSystem`): the exec event's own mount, or a mount of the
//      agent's table on the executed device that lived at the exec (made before the executed
//      one, or listed before the exec and still listed, or listed beside it).
//      The path is taken only where it names in the agent's view what it named in the process's
//      (the same mount namespace and the same root, read at the exec), or, looked up in the
//      process's own root while that process still runs (`sameStart`), where nobody but root
//      could have changed what it names there since (`pathStandsForExecutable`), and then only
//      for the file of the executed inode and change time (`isExecutedFile`). Where no path
//      leads to it, the file is opened by a handle of the executed inode number (and generation,
//      where the exec gave one) on the executed file system, and then stands as one found by
//      path: the same device, mount, inode number and change time. No view matters there, as no
//      path is taken. A handle of generation 0 lets the kernel give whatever inode holds that
//      number now; but it holds it only once the executed file is freed, and a file made since
//      shows a change time after the exec, while rule 2 takes only one well before it;
//   2. unchanged since the exec and through the read: either the status the file had at the exec
//      lay well in the past both at the exec and when the read began, and the file still showed
//      it after the read (`settled`: file times move in ticks, so a write in the tick of the last
//      change leaves that change time); or a process ran the file from the exec, or from before
//      the read's start, until after its end without executing anything in between (the kernel
//      refuses to write a file that a process runs) (`ranThroughout`);
//   3. on a file system whose bytes change only through this host's kernel, so that 2 can be known
//      (`writableOnlyByRoot`). Its kind, named in the agent's own mount table (judged from the
//      mounts of its device and of the file systems below it, and standing while those stay, see
//      MountTable), is let in by name:
//      a local block file system or a read-only image on a disk the kernel drives or on one of its
//      own memory disks (zram, brd, known by the driver the kernel registered the device's major
//      for, and a zram device only while it writes no page back to another device), or on a loop
//      device whose backing file is root's and writable by nobody else (on such a file system in
//      turn) and that the kernel counts no writer of (`backingRootsAlone`: owner and mode stop new writers,
//      not those who opened it before root took it over; a loop device bound read-write is such a
//      writer itself, and the kernel does not say whose a writer is, so any fails it), or on
//      devices stacked on those alone; tmpfs and ramfs; an overlay whose every layer
//      is one of these, and then only for a file that is root's and writable by nobody else (a
//      lower file can be written behind the overlay). A file below (FileBelow: a loop device's
//      backing file, at any depth under stacked devices) can be written in place by root with no
//      change to any file above it, so each must also have settled before the exec and show the
//      same change time after the read as before it (`settledBefore`, Read::below). An overlay
//      that may keep metadata-only copies (metacopy on by its options or, where they do not say,
//      by the module's default; or any data-only layer) may show one file's owner, mode and
//      change time and read the bytes from another's: there the file that holds the bytes must
//      be named (the entry shown is a whole file, or it is the file its redirect names:
//      overlayDataFile), be root's and writable by nobody else, and count as a file below; one
//      not named gives no digest. Everything else gives no digest: FUSE,
//      whoever serves it (its daemon decides the bytes at every read), network file systems, kinds
//      not named, a block device that software makes up (a network block device, one served from
//      user space: a server decides its bytes; an unbound loop device), a loop device whose
//      backing file someone else may write or holds open for writing, and a file system mounted
//      only in another mount namespace.
// Every way to a new executable seen: "executed nothing" counts every call the capture saw by which
// a process may come to run another file under the same start: execve and execveat from their
// entry, and a prctl(PR_SET_MM) that did not fail from its return, as it can point the link at
// another file and back, and while it points elsewhere the kernel lets the file be written. The
// capture does not tell one PR_SET_MM from another, so each counts. Memory maps: it counts for
// every process that shares the memory map of the one that called it, whatever the process tree
// says: the processes made from a holder of the map with CLONE_VM (vfork, or clone by hand, with
// CLONE_PARENT too), told by the clone's own returns, until each executes a program (which gives
// it a map of its own) or ends. A process the capture no longer knows, or whose map sharer it
// cannot name, counts as having executed.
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

// Whether a file found by path, of status `found`, lies on the device of the executed file,
// `device`, as the capture's exec event gave it. Two file systems can each hold a file of the same
// inode number and change time; only the device tells them apart. A device not known (0: a driver
// that does not send it) proves nothing, so such a file never stands. The exec gives the device as
// the kernel knows it, that of the file system's super block, which `stat` does not always show
// (btrfs gives each subvolume a device of its own, an overlay a lower file that of its layer): the
// file stands as well when `superBlock`, the super block's device of the mount the file was read
// through (see superBlockDevice; 0 when not known), is the executed one.
bool onExecutedDevice(uint64_t device, const struct stat& found, uint64_t superBlock);

// Whether a file read through the mount of unique id `read` lies on the file system the program
// was executed from, through the mount `executed` (the exec event's; unique ids, 0 when not
// known), at `execTime` (the exec event's stamp). A device number is handed to the next file
// system put on its device (a loop device bound to another image, a partition formatted anew), so
// the device alone does not tell. Unique mount ids come from one counter that only grows and
// never gives an id twice, a mount holds its file system while it lives, and no two living file
// systems share a device. So the read is of the executed file system when it went through that
// very mount, or through a mount `listed(id, since)` shows in the agent's table with the executed
// device that lived at the exec: one made before the executed mount (a smaller id), one the table
// listed before the exec (`since`, see listedBeforeExec) and lists still (alive from that listing
// until now, with that device), or any while the executed mount is also listed with that device
// (both live, and so are one). The last two matter where the executed mount lies in another
// mount namespace than the agent's, which copies the host's mounts under larger ids. `listed`
// must answer from a table no older than the read's mount and must be asked for that mount first.
// Where the exec did not name its mount nothing is proven.
bool onExecutedFileSystem(uint64_t executed, uint64_t read, uint64_t execTime,
                          const std::function<bool(uint64_t, uint64_t&)>& listed);

// The same with the agent's own table for `listed`, the executed file system's device being
// `device` as the exec event gave it.
bool onExecutedFileSystem(uint64_t executed, uint64_t read, uint64_t device, uint64_t execTime,
                          MountTable& mounts);

// Whether a mount the table first listed at `since` (the capture's clock, see MountTable; or
// MountTable::kListedBeforeCapture) was listed before an exec stamped `execTime`. The table takes
// the capture's clock after each listing, and that clock may run behind the events' stamps by
// what its catching up has not yet mended (the time between an event's stamp and its read, at
// the quickest read so far): a margin of a second covers that. The mounts listed before the
// capture opened lie before every exec event it reads. An exec time not known (0) follows nothing.
bool listedBeforeExec(uint64_t since, uint64_t execTime);

// Whether a file system of kind `magic` (statfs's f_type) gives a file handle whose layout the
// kernel fixes for it and whose decoding checks the inode's generation: ext2, ext3 and ext4
// (one magic), whose handles of a file are {32-bit inode number, generation} (FILEID_INO32_GEN).
bool handlesByInodeAndGeneration(uint64_t magic);

// Whether a file whose statx reported the subvolume `found` (when `reported`) lies in the
// inode-number space of the executed file, `subvolume` as the capture's exec event gave it (a btrfs
// subvolume's id, 0 for a file system that has none). One btrfs numbers the inodes of each
// subvolume afresh under one super block, and `nobody` may make subvolumes wherever it may write,
// so device, inode number and change time name one file only within one subvolume. Every part
// must match: a file that reports a subvolume where the exec gave none (a probe that could not
// read btrfs's types, a kernel whose statx does not tell) or none where the exec gave one is no
// match, except that a file read through an overlay (`stacked`) reports its layer's subvolume,
// which the exec of the overlay's own file does not give.
bool inExecutedSubvolume(uint64_t subvolume, bool reported, uint64_t found, bool stacked);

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

// Whether nobody but root could have written the file of `st` behind a process that ran it:
// rule 3. `path` names the file for a query of its mount id when its device is not in `mounts`,
// and, on an overlay that may keep metadata-only copies, for the search of its data file (see
// overlayDataFile). `kindOut`, when given, receives what the proof may say of its file system;
// `belowOut` the files below it as they are now (FileBelow), which must have settled before the
// exec (settledBefore) and still show the same after the read (Read::below).
bool writableOnlyByRoot(const struct stat& st, const std::string& path, MountTable& mounts,
                        Mount* kindOut = nullptr, FilesBelow* belowOut = nullptr);

// Whether each file of `below` last changed well before `time` (see changedWellBefore).
bool settledBefore(const FilesBelow& below, uint64_t time);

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
    // The files below it, the same when the read began as after it, each settled before then.
    FilesBelow below;
};

// What is known of an execution whose record waits for a read's digest.
struct Execution {
    int64_t pid = 0;
    uint64_t execTime = 0;
    struct stat status {};     // of its file, when its record was checked
    bool changedWellBefore = false;  // its file's status lay well before the exec
    bool runs = false;  // its process ran the file when checked, and still does, same start
    FilesBelow below;   // the files below its file when it was checked, settled before the exec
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
