#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hashing/file_chunk_processors.h"
#include "pipeline/hashing/files_below.h"
#include "pipeline/hashing/regular_file.h"
#include "records/process_data.h"
#include "shared/clock.h"
#include "shared/file_status.h"
#include "shared/non_copyable.h"

// A file as the kernel names it while the entry lives. A device number alone is handed to another
// file system once its own is gone (btrfs's subvolumes, tmpfs, overlays, loop devices), and one
// btrfs numbers the inodes of each subvolume afresh; the mount the file was read through keeps its
// file system, and so its device and subvolumes, while it lives, and its unique id is never given
// to another mount. An entry is served only under that id (`mountId`, 0 when the kernel gives
// none: such a key is never served from the cache).
struct HashCacheKey {
    uint64_t inode = 0;
    uint64_t device = 0;
    uint64_t subvolume = 0;  // 0 where the file system reports none
    uint64_t mountId = 0;

    bool operator==(const HashCacheKey& other) const {
        return inode == other.inode && device == other.device && subvolume == other.subvolume &&
               mountId == other.mountId;
    }
};

struct HashCacheKeyHash {
    std::size_t operator()(const HashCacheKey& key) const {
        return static_cast<std::size_t>(key.inode ^ key.device ^ (key.subvolume << 20) ^
                                        (key.mountId << 40));
    }
};

// The key of the file of `status`.
HashCacheKey hashCacheKeyOf(const FileStatus& status);

struct HashCacheEntry {
    uint64_t inode = 0;
    uint64_t device = 0;
    uint64_t subvolume = 0;
    uint64_t mountId = 0;  // the unique id of the mount the file was read through (0: not known)
    // Status-change and modification times of the file when the entry was built, to the
    // nanosecond, so that a rewrite within the same second is still noticed.
    int64_t changeTime = 0;
    int64_t changeTimeNsec = 0;
    int64_t modifyTime = 0;
    int64_t modifyTimeNsec = 0;
    int64_t computedAt = 0;  // monotonic seconds
    std::string path;        // the path through which the file was hashed
    FileHashType type = FileHashType::SHA256;
    std::string hexDigest;
    int64_t size = 0;
    std::vector<uint8_t> head;  // the first 4 bytes, zero past the end of a shorter file
    // 3584..4095; 0 when the entry was built without a sample (sampling off, or the sample could
    // not be taken), which makes the entry trusted for two hours after its build at most.
    uint64_t sampleLength = 0;
    uint32_t sampleChecksum = 0;
    int64_t lastChecked = 0;  // monotonic seconds of the last full check
    double entropy = 0.0;
    // The file had changed less than a second before it was hashed. File times move in clock ticks
    // of a few milliseconds, so a file written into the same inode after the digest but within
    // that tick could show the very status stored here: such an entry is never served, and the
    // file is hashed again until its last change lies a second in the past.
    bool changedWhileHashed = false;
    // The status moved during the read, which a process running the file throughout allows (see
    // build): the bytes are the file's at the open, but no status is known to be theirs, so the
    // entry is not stored and stands for an execution only by that process's run.
    bool statusMovedDuringRead = false;
    // The files below it (a loop device's backing file, the file that holds an overlay file's
    // bytes) as they were when the read began and still were after it, each settled before then.
    ExecutableProof::FilesBelow below;
};

// The program a process runs, as the capture saw it executed: the process, the inode of its
// executable and that file's change time in ns since the epoch (each 0 when not known, as for the
// processes found running at start), the path it was run by, which names the entry in log lines and
// stands for the process's link once that no longer names the executed file, the time of the
// execution in ns since the epoch (0 when not known), and the device of the executable as the
// exec event gave it (0 when not known: two file systems can each hold a file of the same inode
// number and change time, so a file found by path counts only on a device known to be the executed
// one's), where the process ran at the exec and whether it ran as root (see
// ExecutableProof::pathStandsForExecutable), and when the process was created, in ns since the
// epoch (0 when not known), which tells it from a later one of the same pid. `subvolume`: the
// inode-number space of the executed file within its file system as the exec event gave it (a
// btrfs subvolume's id; 0 for none, and with `device`, 0 where the driver sends no subvolume).
// `mountId`: the unique id of the mount the file was executed through and `generation` its
// inode's generation, as the exec event gave them (0 when not known): the mount tells the
// executed file system from another put on its device since, and with the generation the file can
// be found again by what it is, wherever its path leads by now (see findExecuted).
struct ExecutedFile {
    int64_t pid = 0;
    uint64_t inode = 0;
    std::string path;
    uint64_t changeTime = 0;
    uint64_t execTime = 0;
    uint64_t device = 0;
    abschema::ExecutableView view = abschema::ExecutableView::Unknown;
    bool runByRoot = false;
    uint64_t createTime = 0;
    uint64_t subvolume = 0;
    uint64_t mountId = 0;
    uint32_t generation = 0;
};

// A file taken through a process's link to its executable: it is the record's executable only if
// the process executed nothing after `execTime` up to the end of the read (see ExecHistory).
struct LinkCheck {
    bool needed = false;
    int64_t pid = 0;
    uint64_t execTime = 0;
};

// What must still hold once the file has been read, for a digest that is a record's only while
// its process runs that file: the process, with the start it had when the file was checked, still
// runs the file of `key`. Not `needed` when the file's status alone tells that it is the one
// executed. A start alone does not tell that the process ran the file throughout: it may have
// executed another program and come back to the file, rewritten meanwhile; so the capture must
// also confirm that it executed nothing after `since`, its clock before the check.
struct RunningCheck {
    bool needed = false;
    int64_t pid = 0;
    uint64_t startTicks = 0;  // the process's start in clock ticks since boot
    HashCacheKey key;
    uint64_t since = 0;
};

// The executed file of a process whose digest must be computed: open, so that it can be hashed
// later whatever the process or its path have become since.
struct ExecutedFileToHash {
    HashCacheKey key;
    int64_t size = 0;
    std::string path;
    std::unique_ptr<RegularFile> file;
    // What must hold after the digest is made for it to be the record's.
    RunningCheck whileRunning;
    // A process that ran the file when it was opened (`needed` when there is one): if it still
    // runs it once the file has been read, no one could write to the file meanwhile, so the bytes
    // read are those that every process that ran the file throughout executes.
    RunningCheck reader;
};

// The statuses of processes' links to their executables, each asked for once for a group of
// records. Every record of a group was captured before the group's first status query, so a
// status shared within the group tells what each record's process ran after the record was made,
// as one query per record would. Cleared before each group.
//
// Threads: one user at a time.
class ProcessLinkMemo {
public:
    struct Status {
        int error = 0;
        struct stat status {};
        bool hasBirth = false;  // the file system keeps the file's birth time
        struct timespec birth {};
        FileIdentity identity;
    };
    // The link of process `pid` to its executable.
    static std::string linkOf(int64_t pid);
    // The status of `link`, the link of `pid` (followed), or the error number.
    const Status& statusOf(int64_t pid, const std::string& link);
    // The status of the file at `path` in the agent's own view (links followed), or the error
    // number: records of ended processes that ran one program are looked up by its path, and
    // one query after all of them were captured tells each what it would tell alone.
    const Status& statusOfPath(const std::string& path);
    // `since`: the capture's clock before any status of the group is asked for.
    void clear(uint64_t since = 0) {
        statuses_.clear();
        pathStatuses_.clear();
        since_ = since;
    }
    uint64_t since() const { return since_; }

private:
    std::unordered_map<int64_t, Status> statuses_;
    std::unordered_map<std::string, Status> pathStatuses_;
    uint64_t since_ = 0;
};

struct HashCacheStatistics {
    uint64_t entries = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t computations = 0;
    uint64_t invalidations = 0;
    // Re-checks of an entry that read the file's sample and compared its checksum with the
    // entry's: the cost that the minute after each full check saves.
    uint64_t samplesCompared = 0;
};

struct HashCacheLimits {
    static constexpr int64_t kDefaultMaxFileBytes = int64_t{256} << 20;
    static constexpr std::size_t kDefaultMaxEntries = 1024;
    // Files above this size are not hashed: reading them would cost more than one program's
    // digest is worth (a sparse file can claim any size for nothing).
    int64_t maxFileBytes = kDefaultMaxFileBytes;
    std::size_t maxEntries = kDefaultMaxEntries;
};

// Digest and byte entropy of executables, keyed by inode, device, subvolume and the mount the file
// was read through (see HashCacheKey).
//
// An entry answers only for the file of its key whose size, change and modification
// times (to the nanosecond) are still those it was built from, so an executable replaced by
// rename, or deleted and written anew, is never answered with the digest of the file it replaced.
// Within a minute of an entry's last full check that status is all that is looked at; after it the
// first bytes are compared too and an Adler-32 over a small sample of the file (for ELF files from
// the code around the entry point) must still match; otherwise the file is hashed again.
//
// The file a process executed is reached through the process's own link to it, which names that
// file whatever its path names by now (renamed over, or another file bound there in a mount
// namespace of someone else's). Only while the process lives and has executed nothing since is
// that the executed file, which only the capture can tell: a digest taken through the link comes
// with a LinkCheck that the caller must have confirmed once the file was read. For a process gone,
// or running another program by now, the path it was run by is taken, and only when it still holds
// the executed file, whose last change lay well before the execution; otherwise there is no
// digest. A process that ran in another view than the agent's has its path looked up in its own
// root, and only while it still runs. An inode number alone does not
// tell that file: a freed inode's number is soon handed to a new file, and a file can be rewritten
// in place once no process runs it. So the file must also show the change time it had when it was
// executed, which no user can set back and every write moves.
//
// A running program's file may have changed status since (mode, links, times, name: any of them
// moves the change time) but not content: the kernel refuses to write to a file that a process
// runs. The file behind the process's link is then the executed one when it was born before the
// execution: a file made later, even under the freed number of the executed one, is born later.
// Its digest is the record's only when the process still runs it, with the same start, after
// the file was read.
//
// A digest is that of the status the file was opened in only when the open file, after its last
// byte was read, still shows that status (size, change and modification times to the nanosecond):
// the file can be written while it is read, and a read that straddles a write gives bytes of no
// content the file ever had, or all of the new content filed under the old status. Otherwise there
// is no digest and no entry. One exception keeps what the birth rule allows: when a process ran the
// file from before the open until after the read, nobody could write to it meanwhile, so a status
// that moved then moved by a chmod, link, touch or rename; the digest is that process's file's, but
// it is not stored, as no status after the read is known to be the one read.
//
// What one file may cost is bounded (a file above the size limit is not hashed), and so is what
// the cache keeps: at most `maxEntries` entries, the least recently used going first.
//
// Threads: called from any thread; the whole-file read runs outside the table lock.
class HashCache : private NonCopyable {
public:
    // What find() could answer without reading the whole file.
    enum class Found { Digest, NeedsHash, NotHashable };

    using Limits = HashCacheLimits;

    // The process-wide cache on the system clock, made on first use, whose file size limit is
    // the setting `hashing.max_file_bytes`.
    static HashCache& instance();

    // Entry ages are read from the clock's monotonic time, which must outlive the cache. The
    // agent always samples; without sampling an entry is trusted for two hours after its build.
    explicit HashCache(const Agent::Clock& clock, bool samplingEnabled = true,
                       Limits limits = Limits{});

    // Answers from a valid entry of the file at `path` now; never reads the whole file. Digest:
    // digest and entropy filled. NeedsHash: the file must be hashed (build), `sizeOut` holds its
    // size. NotHashable: missing, not a regular file, unreadable or above the size limit.
    [[nodiscard]] Found find(const std::string& path, FileHashType type, std::string& hexOut,
                             double& entropyOut, int64_t& sizeOut);

    // The same for the file that the process `executed` runs now, when it is the file it executed
    // (the same inode and change time, where known). Digest also fills `keyOut` and `statusOut`
    // (the file's identity and status as checked). NeedsHash fills `toHash` with the opened file,
    // its identity and size; `statusOut` too. With `links`, the status of the process's link comes
    // from there.
    // When the file's status changed since the execution, a digest is answered only while the
    // process still runs it after the file was read, and NeedsHash fills `toHash.whileRunning`
    // with what must still hold after the digest is made (see stillRuns).
    // A digest or file taken through the process's link fills `linkOut` with the check the caller
    // must make once the file has been read; one taken through the path leaves it not needed.
    // `belowOut` receives the files below the file as checked, each settled before the exec: a
    // digest answered now was read while they showed the same, and one still to be made is the
    // record's only if its read saw them so too (HashCacheEntry::below).
    [[nodiscard]] Found findExecuted(const ExecutedFile& executed, FileHashType type,
                                     std::string& hexOut, double& entropyOut, HashCacheKey& keyOut,
                                     struct stat& statusOut, ExecutedFileToHash& toHash,
                                     LinkCheck& linkOut, ProcessLinkMemo* links = nullptr,
                                     ExecutableProof::FilesBelow* belowOut = nullptr) {
        return findExecuted(executed, type, hexOut, entropyOut, keyOut, statusOut, toHash, linkOut,
                            links, belowOut, false);
    }

    // Whether `check` holds now (always when it is not needed).
    static bool stillRuns(const RunningCheck& check);
    // The start of process `pid` in clock ticks since boot, or 0 when it does not run.
    static uint64_t processStartTicks(int64_t pid);

    // Hashes the regular file at `path` now and stores its entry, whatever is cached. On a
    // computed digest the entropy is also stored through entropyOut (when not null). Nothing when
    // the file cannot be read or hashed, is above the size limit, when `giveUp` answered true
    // between two chunks, or when the file, once read, no longer shows the status it was opened in.
    std::optional<HashCacheEntry> build(const std::string& path, FileHashType type,
                                        double* entropyOut, const FSUtils::GiveUp& giveUp = {});
    // The same for a file already open; `path` names it in the entry and in log lines. With a
    // `runner` that still holds once the file has been read (a process that ran the file from
    // before it was opened), a status that moved during the read still gives the entry, built
    // from the status at the open, but nothing is stored.
    std::optional<HashCacheEntry> build(const RegularFile& file, const std::string& path,
                                        FileHashType type, double* entropyOut,
                                        const FSUtils::GiveUp& giveUp = {},
                                        const RunningCheck& runner = {});

    // find(), then build() when the file must be hashed. A reused entry leaves entropyOut alone.
    std::optional<HashCacheEntry> lookup(const std::string& path, FileHashType type,
                                         double* entropyOut);

    HashCacheStatistics getStatistics() const;

private:
    struct Slot {
        HashCacheEntry entry;
        std::list<HashCacheKey>::iterator use;
    };
    using Table = std::unordered_map<HashCacheKey, Slot, HashCacheKeyHash>;

    // The lookup of the file `statusPath` names (links followed), for the caller's use of the
    // entry: `onHit` gets the valid entry under tableMutex_. The status comes from `known` when
    // given. With `executed`, a file that is not the executed one is not hashable; a full check
    // opens the path again and refuses a file of another identity than the status query's (into
    // `opened`, which NeedsHash leaves open).
    // With `bornBefore`, an executed file whose change time moved is taken when it was born before
    // the execution. A status whose own device is not the executed file's is never answered from
    // the status alone: the file as opened is on that device when the super block of the mount it
    // was opened through is (`superBlockOut`, 0 when not asked or not known).
    // `identityOut` receives the identity of the file whose status `statusOut` holds.
    template <typename OnHit>
    Found check(const std::string& statusPath, FileHashType type, const ExecutedFile* executed,
                bool bornBefore, const ProcessLinkMemo::Status* known, struct stat& statusOut,
                FileIdentity& identityOut, uint64_t& superBlockOut,
                std::unique_ptr<RegularFile>& opened, OnHit&& onHit);
    // findExecuted; `retried`: an entry built while the files below showed other change times was
    // dropped once already.
    Found findExecuted(const ExecutedFile& executed, FileHashType type, std::string& hexOut,
                       double& entropyOut, HashCacheKey& keyOut, struct stat& statusOut,
                       ExecutedFileToHash& toHash, LinkCheck& linkOut, ProcessLinkMemo* links,
                       ExecutableProof::FilesBelow* belowOut, bool retried);
    // Drops the entry of `key`, where there is one.
    void forget(const HashCacheKey& key);
    // Marks the slot as the most recently used. Requires tableMutex_.
    void touch(Slot& slot);
    // Removes the entry and its place in uses_. Requires tableMutex_.
    void erase(Table::iterator found);

    const Agent::Clock& clock_;
    const bool samplingEnabled_;
    const Limits limits_;
    // Guards table_, uses_ and statistics_.
    mutable std::mutex tableMutex_;
    Table table_;
    // The keys of table_, the most recently used first.
    std::list<HashCacheKey> uses_;
    HashCacheStatistics statistics_;
};

namespace FSUtils {

// The digest of the file through `cache`; `entropy` receives the file's byte entropy with it (and
// also when the lookup failed only after computing it).
std::optional<std::string> hashFileCached(HashCache& cache, const std::string& path,
                                          FileHashType type, double& entropy);

// The same through the process-wide hash cache.
std::optional<std::string> hashFileCached(const std::string& path, FileHashType type,
                                          double& entropy);
std::optional<std::string> hashFileCached(const std::string& path, FileHashType type);

}  // namespace FSUtils
