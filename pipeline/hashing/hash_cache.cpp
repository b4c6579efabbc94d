#include "pipeline/hashing/hash_cache.h"
#include "shared/string_utils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/config/config_props.h"
#include "core/logging/log.h"
#include "pipeline/hashing/elf_sample_reader.h"
#include "pipeline/hashing/executable_proof.h"
#include "pipeline/hashing/regular_file.h"
#include "records/process_data.h"
#include "shared/clock.h"
#include "shared/file_utils.h"
#include "shared/kernel_mounts.h"
#include "shared/scoped_fd.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::System, 0x96e5};

constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kHeadKept = 4;
constexpr int64_t kRecheckAfterSeconds = 60;
constexpr int64_t kUnsampledLifetimeSeconds = 7200;
// How far from its last change a file must have been when it was hashed for its status alone to
// identify it later (file times move in clock ticks of a few milliseconds).
constexpr int64_t kSettledChangeNs = Agent::kNsPerSecond;
using Agent::kNsPerSecond;

// Adler-32 over the sample of the file: for an ELF file the interpreter path and code around the
// entry point, otherwise its first `length` bytes.
Result sampleChecksum(const RegularFile& file, const uint8_t* head, uint64_t length,
                      uint32_t& checksum) {
    std::vector<uint8_t> sample;
    if (ElfProbe::isElf(head, kHeadBytes)) {
        const int32_t options = ELF_SAMPLE_INTERP | ELF_SAMPLE_SEGMENT_START | ELF_SAMPLE_ENTRY;
        Result r = ElfProbe::readSample(file.fd(), length, options, head, kHeadBytes, sample);
        if (!r.ok()) {
            return r;
        }
    } else {
        const uint64_t size = static_cast<uint64_t>(std::max<off_t>(file.status().st_size, 0));
        sample.resize(std::min(size, length));
        const ssize_t n = file.readAt(sample.data(), sample.size(), 0);
        if (n < 0) {
            const int err = errno;
            return Result(err, Agent::errorText(err));
        }
        sample.resize(static_cast<std::size_t>(n));
    }
    // A sample is a few kilobytes, well within zlib's length type.
    checksum = static_cast<uint32_t>(
        adler32(adler32(0L, Z_NULL, 0), sample.data(), static_cast<uInt>(sample.size())));
    return Result();
}

// Whether `st` is the status the entry was built from: the same size and change and modification
// times to the nanosecond (any write or status change moves the change time) for the same digest.
// An entry of a file that changed just before its digest is never matched by status alone.
// The entry was built, for `type`, from a file of these times and this size.
bool builtAtStatus(const HashCacheEntry& entry, const struct stat& st, FileHashType type) {
    return entry.type == type && entry.changeTime == st.st_ctim.tv_sec &&
           entry.changeTimeNsec == st.st_ctim.tv_nsec && entry.modifyTime == st.st_mtim.tv_sec &&
           entry.modifyTimeNsec == st.st_mtim.tv_nsec && entry.size == st.st_size;
}

bool sameStatus(const HashCacheEntry& entry, const struct stat& st, FileHashType type) {
    return !entry.changedWhileHashed && builtAtStatus(entry, st, type);
}

bool sameFileState(const HashCacheEntry& entry, const struct stat& st, const uint8_t* head,
                   FileHashType type) {
    return sameStatus(entry, st, type) && std::equal(entry.head.begin(), entry.head.end(), head);
}

int64_t nanoseconds(const timespec& time) {
    return time.tv_sec * Agent::kNsPerSecond + time.tv_nsec;
}

bool checkedRecently(const HashCacheEntry& entry, int64_t nowSeconds) {
    const int64_t age = nowSeconds - entry.lastChecked;
    return age >= 0 && age < kRecheckAfterSeconds;
}

// Whether a stored entry still describes the open file: same status and first bytes, and, when
// its sample was last checked a minute ago or more, the same sample (`sampled` then set).
bool stillValid(HashCacheEntry& entry, const RegularFile& file, const uint8_t* head,
                FileHashType type, int64_t nowSeconds, bool samplingEnabled, bool& sampled) {
    if (!sameFileState(entry, file.status(), head, type)) {
        return false;
    }
    if (checkedRecently(entry, nowSeconds)) {
        return true;
    }
    entry.lastChecked = nowSeconds;
    if (!samplingEnabled || entry.sampleLength == 0) {
        return nowSeconds - entry.computedAt <= kUnsampledLifetimeSeconds;
    }
    uint32_t checksum = 0;
    sampled = true;
    const Result r = sampleChecksum(file, head, entry.sampleLength, checksum);
    if (!r.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:202 {} {} {}", r.code, Agent::escapeForLog(r.message),
                   Agent::escapeForLog(entry.path));
        return false;
    }
    if (checksum != entry.sampleChecksum) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:207 {}", Agent::escapeForLog(entry.path));
        return false;
    }
    return true;
}

// The number of bytes a whole-file read gave.
class ByteCount final : public FSUtils::FileChunkProcessor {
public:
    void update(const uint8_t*, std::size_t) override {}
    void finish(uint64_t totalBytes, bool) override { total_ = totalBytes; }
    uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
};

// Reads the first kHeadBytes of the file into `head` (bytes past its end are left as the caller
// set them); false when it is not open or unreadable.
bool readHead(const RegularFile& file, uint8_t* head) {
    return file.isOpen() && file.readAt(head, kHeadBytes, 0) >= 0;
}

// Whether `st` is on the device of the file `executed` ran, where the capture knew it: by its own
// device, or by `superBlock`, that of the super block of the mount an open file was read through
// (0 for a status that no open file gave).
bool onExecutedDevice(const struct stat& st, const ExecutedFile& executed, uint64_t superBlock) {
    return executed.device == 0 ||
           ExecutableProof::onExecutedDevice(executed.device, st, superBlock);
}

// Whether `st` shows the inode of the file `executed` ran and the change time it had then, each
// where the capture knew it.
bool hasExecutedInode(const struct stat& st, const ExecutedFile& executed) {
    return (executed.inode == 0 || static_cast<uint64_t>(st.st_ino) == executed.inode) &&
           (executed.changeTime == 0 || abschema::isCapturedTime(executed.changeTime, st.st_ctim));
}

// Whether `st` is the status of the file `executed` ran: the same device, inode and the change time
// it had then.
bool isExecutedFile(const struct stat& st, const ExecutedFile& executed, uint64_t superBlock = 0) {
    return onExecutedDevice(st, executed, superBlock) && hasExecutedInode(st, executed);
}

// The status, birth time and identity of the file `path` names (links followed) or, with an
// empty path, of the open descriptor `fd`, with statx's `flags`; the error number, or 0.
int statusWithBirth(int fd, const char* path, struct stat& st, bool& hasBirth,
                    struct timespec& birth, FileIdentity& identity, int flags = 0) {
    FileStatus full;
    const int error = statusOf(fd, path, flags, full);
    if (error == 0) {
        st = full.status;
        hasBirth = full.hasBirth;
        birth = full.birth;
        identity = full.identity;
    }
    return error;
}

// The file of `st` has the inode `executed` ran, by its change time, or, with `bornBefore`, by a
// birth before the execution. Its device is for the caller to tell.
bool hasExecutedInode(const struct stat& st, bool hasBirth, const struct timespec& birth,
                      const ExecutedFile& executed, bool bornBefore) {
    if (hasExecutedInode(st, executed)) {
        return true;
    }
    return bornBefore && executed.inode != 0 &&
           static_cast<uint64_t>(st.st_ino) == executed.inode &&
           ExecutableProof::bornBefore(hasBirth, birth, executed.execTime);
}

// The file as opened is the one `executed` ran: on its device, by the file's own or, where that
// is another, by the super block of the mount it was opened through (into `superBlock`, else 0),
// and of its inode, whose birth is asked of the descriptor only when needed.
bool isOpenedExecutedFile(const RegularFile& file, const ExecutedFile& executed, bool bornBefore,
                          uint64_t& superBlock) {
    superBlock = 0;
    if (!onExecutedDevice(file.status(), executed, 0)) {
        superBlock =
            ExecutableProof::superBlockDevice(file.fd(), ExecutableProof::MountTable::agent());
        if (!onExecutedDevice(file.status(), executed, superBlock)) {
            return false;
        }
    }
    if (hasExecutedInode(file.status(), executed)) {
        return true;
    }
    const FileStatus& full = file.fullStatus();
    return bornBefore && hasExecutedInode(full.status, full.hasBirth, full.birth, executed, true);
}

// The file `path` names in the root of process `pid`, as a descriptor that only names it (-1 when
// there is none), and its status. That view may be anyone's: the walk stays inside that root,
// follows no link of /proc out of it, and rather gives up than waits on a file system: it takes
// only what the kernel holds already, as it does the path of a program just run, and the status
// the kernel knows without asking the file system's server.
int openInRootOf(int64_t pid, const std::string& path, struct stat& st) {
    char rootLink[40];
    std::snprintf(rootLink, sizeof rootLink, "/proc/%lld/root", static_cast<long long>(pid));
    const Agent::ScopedFd root(::open(rootLink, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return -1;
    }
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    Agent::ScopedFd file(
        static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
    bool hasBirth = false;
    struct timespec birth {};
    FileIdentity identity;
    if (!file.valid() ||
        statusWithBirth(file.get(), "", st, hasBirth, birth, identity, AT_STATX_DONT_SYNC) != 0) {
        return -1;
    }
    return file.release();
}

// How many mounts of the executed device are tried for its file's handle: a device is seldom
// mounted more often in the agent's own view, and each try costs a few system calls.
constexpr std::size_t kHandleMountTries = 4;

// The file of `executed`'s device, inode number and generation, opened by a handle through a
// mount of that device in the agent's own table, as a descriptor that only names it (-1 when
// there is none). Paths may lead elsewhere by now, in the process's view or the agent's: a
// handle names the inode itself, and its file system's decoding refuses an inode whose
// generation differs (a number freed and given to another file). A generation of 0 is not
// checked by the decoding: the file is then told from a later one of the freed number by its
// change time alone, as a file found by path is (the caller checks it). Only file systems whose
// handle layout the kernel fixes are asked. Which file system the descriptor reaches is for the
// caller to prove by its mount (ExecutableProof::onExecutedFileSystem): the executed mount itself
// when the agent's table lists it, else only mounts made before it or listed before the exec.
int openByHandle(const ExecutedFile& executed, ExecutableProof::MountTable& mounts) {
    if (executed.mountId == 0 || executed.device == 0 || executed.inode == 0 ||
        executed.inode > UINT32_MAX) {
        return -1;
    }
    std::vector<uint64_t> ids = mounts.mountsOfDevice(executed.device);
    const auto own = std::find(ids.begin(), ids.end(), executed.mountId);
    if (own != ids.end()) {
        std::rotate(ids.begin(), own, own + 1);
    } else {
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [&](uint64_t id) {
                                     uint64_t since = 0;
                                     return id > executed.mountId &&
                                            (!mounts.listedOnDevice(id, executed.device, &since) ||
                                             !ExecutableProof::listedBeforeExec(
                                                 since, executed.execTime));
                                 }),
                  ids.end());
    }
    if (ids.size() > kHandleMountTries) {
        ids.resize(kHandleMountTries);
    }
    struct {
        struct file_handle head;
        uint32_t words[2];
    } handle{};
    handle.head.handle_bytes = sizeof handle.words;
    handle.head.handle_type = 1;  // FILEID_INO32_GEN: inode number, generation
    handle.words[0] = static_cast<uint32_t>(executed.inode);
    handle.words[1] = executed.generation;
    for (const uint64_t id : ids) {
        std::string point;
        if (KernelMounts::mountPoint(id, point) != 0) {
            continue;
        }
        // Only what the kernel holds already: a mount point and the folders above it are.
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_CACHED;
        const Agent::ScopedFd root(
            static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, point.c_str(), &how, sizeof how)));
        struct statx sx {};
        struct statfs kind {};
        // Another mount may cover the point by now.
        if (!root.valid() ||
            ::statx(root.get(), "", AT_EMPTY_PATH, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
            (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0 || sx.stx_mnt_id != id) {
            continue;
        }
        // Every mount of the device holds the same file system: one look at its kind tells.
        if (::fstatfs(root.get(), &kind) != 0 ||
            !ExecutableProof::handlesByInodeAndGeneration(static_cast<uint64_t>(kind.f_type))) {
            break;
        }
        // The kernel takes no descriptor that only names a folder for the mount; opened, the
        // root of a file system of a kind known here asks no server.
        const std::string rootPath = "/proc/self/fd/" + std::to_string(root.get());
        const Agent::ScopedFd opened(
            ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        const int file = opened.valid()
                             ? ::open_by_handle_at(opened.get(), &handle.head, O_PATH | O_CLOEXEC)
                             : -1;
        if (file >= 0) {
            return file;
        }
    }
    return -1;
}

// Whether the file that the descriptor `fd` names has the inode generation `generation`, as its
// file system tells. The descriptor must name a regular file.
bool hasGeneration(int fd, uint32_t generation) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const Agent::ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    long version = 0;  // the kernel writes an int
    return file.valid() && ::ioctl(file.get(), FS_IOC_GETVERSION, &version) == 0 &&
           static_cast<uint32_t>(version) == generation;
}

// The boot in ns since the epoch, as the kernel's clocks tell it now.
uint64_t bootTime() {
    struct timespec real {};
    struct timespec boot {};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    return static_cast<uint64_t>(nanoseconds(real) - nanoseconds(boot));
}

HashCacheKey keyOf(const struct stat& st, const FileIdentity& identity) {
    return HashCacheKey{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
                        identity.hasSubvolume ? identity.subvolume : 0, identity.mountId};
}

// Whether an entry of `key` may be served: only where the kernel named the mount, whose id it
// never gives to another while the entry lives.
bool servable(const HashCacheKey& key) { return key.mountId != 0; }

}  // namespace

HashCacheKey hashCacheKeyOf(const FileStatus& status) {
    return keyOf(status.status, status.identity);
}

std::string ProcessLinkMemo::linkOf(int64_t pid) {
    char link[40];
    const int length =
        std::snprintf(link, sizeof link, "/proc/%lld/exe", static_cast<long long>(pid));
    return std::string(link, static_cast<std::size_t>(length));
}

const ProcessLinkMemo::Status& ProcessLinkMemo::statusOf(int64_t pid, const std::string& link) {
    auto [known, added] = statuses_.try_emplace(pid);
    if (added) {
        Status& status = known->second;
        status.error = statusWithBirth(AT_FDCWD, link.c_str(), status.status, status.hasBirth,
                                       status.birth, status.identity);
    }
    return known->second;
}

const ProcessLinkMemo::Status& ProcessLinkMemo::statusOfPath(const std::string& path) {
    auto [known, added] = pathStatuses_.try_emplace(path);
    if (added) {
        Status& status = known->second;
        status.error = statusWithBirth(AT_FDCWD, path.c_str(), status.status, status.hasBirth,
                                       status.birth, status.identity);
    }
    return known->second;
}

uint64_t HashCache::processStartTicks(int64_t pid) {
    std::string fields;
    if (!FSUtils::readProcessStatFields(pid, fields)) {
        return 0;
    }
    // The start is the 22nd field; the fields read begin with the 3rd.
    std::size_t at = 0;
    for (int field = 3; field < 22; ++field) {
        at = fields.find(' ', at);
        if (at == std::string::npos) {
            return 0;
        }
        ++at;
    }
    return std::strtoull(fields.c_str() + at, nullptr, 10);
}

bool HashCache::stillRuns(const RunningCheck& check) {
    if (!check.needed) {
        return true;
    }
    // The link first, then the start: a process that still runs with that start after its link
    // was asked ran without a break since it was checked, and ran then the file the link named.
    FileStatus linked;
    return statusOf(AT_FDCWD, ProcessLinkMemo::linkOf(check.pid).c_str(), 0, linked) == 0 &&
           hashCacheKeyOf(linked) == check.key && processStartTicks(check.pid) == check.startTicks;
}

HashCache& HashCache::instance() {
    static HashCache cache(
        Agent::Clock::system(), true,
        Limits{Agent::getConfigCount("hashing.max_file_bytes", Limits::kDefaultMaxFileBytes),
               Limits::kDefaultMaxEntries});
    return cache;
}

HashCache::HashCache(const Agent::Clock& clock, bool samplingEnabled, Limits limits)
    : clock_(clock), samplingEnabled_(samplingEnabled), limits_(limits) {}

void HashCache::forget(const HashCacheKey& key) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto found = table_.find(key);
    if (found != table_.end()) {
        erase(found);
        ++statistics_.invalidations;
    }
}

void HashCache::touch(Slot& slot) { uses_.splice(uses_.begin(), uses_, slot.use); }

void HashCache::erase(Table::iterator found) {
    uses_.erase(found->second.use);
    table_.erase(found);
    --statistics_.entries;
}

template <typename OnHit>
HashCache::Found HashCache::check(const std::string& statusPath, FileHashType type,
                                  const ExecutedFile* executed, bool bornBefore,
                                  const ProcessLinkMemo::Status* known, struct stat& st,
                                  FileIdentity& identity, uint64_t& superBlock,
                                  std::unique_ptr<RegularFile>& opened, OnHit&& onHit) {
    superBlock = 0;
    const int64_t nowSeconds = clock_.monotonicNs() / kNsPerSecond;
    // The file's status alone answers while the entry's last full check is recent, which keeps
    // the common case at one system call.
    int statusError = 0;
    bool hasBirth = false;
    struct timespec birth {};
    if (known != nullptr) {
        statusError = known->error;
        st = known->status;
        hasBirth = known->hasBirth;
        birth = known->birth;
        identity = known->identity;
    } else {
        statusError = statusWithBirth(AT_FDCWD, statusPath.c_str(), st, hasBirth, birth, identity);
    }
    if (statusError != 0 || !S_ISREG(st.st_mode) ||
        (executed != nullptr && !hasExecutedInode(st, hasBirth, birth, *executed, bornBefore)) ||
        st.st_size > limits_.maxFileBytes) {
        return Found::NotHashable;
    }
    const HashCacheKey key = keyOf(st, identity);
    // A status whose own device is not the executed one's may still be on its file system: only
    // the mount of the file as opened can tell.
    if (servable(key) && (executed == nullptr || onExecutedDevice(st, *executed, 0))) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto found = table_.find(key);
        if (found != table_.end() && sameStatus(found->second.entry, st, type) &&
            checkedRecently(found->second.entry, nowSeconds)) {
            ++statistics_.hits;
            touch(found->second);
            onHit(found->second.entry);
            return Found::Digest;
        }
    }

    // A full check, on the file as opened: it must be the file whose status was asked for (the
    // path may name another file by now, or the process run another program).
    opened = std::make_unique<RegularFile>(statusPath);
    uint8_t head[kHeadBytes] = {};
    if (!readHead(*opened, head) || !(hashCacheKeyOf(opened->fullStatus()) == key) ||
        (executed != nullptr &&
         !isOpenedExecutedFile(*opened, *executed, bornBefore, superBlock)) ||
        opened->status().st_size > limits_.maxFileBytes) {
        opened.reset();
        return Found::NotHashable;
    }
    st = opened->status();
    identity = opened->fullStatus().identity;

    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto found = servable(key) ? table_.find(key) : table_.end();
    if (found == table_.end()) {
        ++statistics_.misses;
        return Found::NeedsHash;
    }
    bool sampled = false;
    const bool valid =
        stillValid(found->second.entry, *opened, head, type, nowSeconds, samplingEnabled_, sampled);
    if (sampled) {
        ++statistics_.samplesCompared;
    }
    if (!valid) {
        erase(found);
        ++statistics_.invalidations;
        return Found::NeedsHash;
    }
    ++statistics_.hits;
    touch(found->second);
    onHit(found->second.entry);
    opened.reset();
    return Found::Digest;
}

HashCache::Found HashCache::find(const std::string& path, FileHashType type, std::string& hexOut,
                                 double& entropyOut, int64_t& sizeOut) {
    struct stat st {};
    FileIdentity identity;
    uint64_t superBlock = 0;
    std::unique_ptr<RegularFile> opened;
    const Found found = check(path, type, nullptr, false, nullptr, st, identity, superBlock, opened,
                              [&](const HashCacheEntry& entry) {
                                  hexOut = entry.hexDigest;
                                  entropyOut = entry.entropy;
                              });
    if (found == Found::NeedsHash) {
        sizeOut = st.st_size;
    }
    return found;
}

HashCache::Found HashCache::findExecuted(const ExecutedFile& executed, FileHashType type,
                                         std::string& hexOut, double& entropyOut,
                                         HashCacheKey& keyOut, struct stat& statusOut,
                                         ExecutedFileToHash& toHash, LinkCheck& linkOut,
                                         ProcessLinkMemo* links,
                                         ExecutableProof::FilesBelow* belowOut, bool retried) {
    linkOut = LinkCheck{};
    ExecutableProof::FilesBelow below;
    ExecutableProof::FilesBelow hitBelow;
    if (executed.pid <= 0) {
        return Found::NotHashable;
    }
    // While the process lives, its link names the file it executed, whatever the path names now;
    // the inode tells whether it still runs the program the record is about.
    const std::string link = ProcessLinkMemo::linkOf(executed.pid);
    ProcessLinkMemo ownLinks;
    const ProcessLinkMemo::Status* known =
        &(links != nullptr ? *links : ownLinks).statusOf(executed.pid, link);
    // A process gone (or running another program by now) no longer names its file; the path it
    // was run by still does when it holds the executed file. Without the inode nothing but the
    // link can tell the executed file.
    // Its device is told by the file as opened (see check).
    const bool linkNamesIt = known->error == 0 && hasExecutedInode(known->status, executed);
    // A running program's file whose status changed since: its content is still what ran as long
    // as the process runs it, which is checked after the file is read.
    const bool linkRunsIt =
        !linkNamesIt && known->error == 0 &&
        hasExecutedInode(known->status, known->hasBirth, known->birth, executed, true);
    if (!linkNamesIt && !linkRunsIt && (executed.inode == 0 || executed.path.empty())) {
        return Found::NotHashable;
    }
    const uint64_t since = links != nullptr ? links->since() : 0;
    RunningCheck whileRunning;
    if (linkRunsIt) {
        whileRunning = {true, executed.pid, processStartTicks(executed.pid), {}, since};
    }
    std::unique_ptr<RegularFile> opened;
    std::string hex;
    double entropy = 0.0;
    const auto onHit = [&](const HashCacheEntry& entry) {
        hex = entry.hexDigest;
        entropy = entry.entropy;
        hitBelow = entry.below;
    };
    Found found;
    uint64_t superBlock = 0;  // of the file as opened, where its own device is another
    FileIdentity identity;    // of the file whose status statusOut holds
    std::string checked = linkNamesIt || linkRunsIt ? link : executed.path;
    // The file named in the process's own root, or found by its handle, held while it is checked.
    Agent::ScopedFd inRoot;
    ExecutableProof::MountTable& mounts = ExecutableProof::MountTable::agent();
    if (linkNamesIt || linkRunsIt) {
        // The process may change its file's status between the query of its link and the open:
        // the file as opened is then its own by birth, as in the case above.
        found = check(link, type, &executed, true, known, statusOut, identity, superBlock, opened,
                      onHit);
        // The link is the very file the process executed, on the mount it executed it through,
        // as long as the process executed nothing since (linkOut): where the exec named that
        // mount, the file as read must have come through it.
        if (found != Found::NotHashable && executed.mountId != 0 &&
            identity.mountId != executed.mountId) {
            found = Found::NotHashable;
        }
    } else {
        // Run in a view of its own, the process named its file in its own root, which holds it
        // still only while that process runs. A file system there that is not provably root's is
        // gone no further into: its server could keep the agent waiting.
        const bool inOwnRoot = executed.view == abschema::ExecutableView::Other;
        bool pathLeads = true;
        if (inOwnRoot) {
            struct stat named {};
            inRoot.reset(openInRootOf(executed.pid, executed.path, named));
            pathLeads = inRoot.valid() && S_ISREG(named.st_mode) &&
                        ExecutableProof::writableOnlyByRoot(named, "", mounts);
            if (pathLeads) {
                checked = "/proc/self/fd/" + std::to_string(inRoot.get());
            }
        }
        found = Found::NotHashable;
        if (pathLeads) {
            // In the agent's view the status of the path is the group's (see ProcessLinkMemo).
            const ProcessLinkMemo::Status* named =
                links != nullptr && !inOwnRoot ? &links->statusOfPath(checked) : nullptr;
            found = check(checked, type, &executed, false, named, statusOut, identity, superBlock,
                          opened, onHit);
        }
        // A file no process runs can be rewritten in place: only a change that lies further back
        // than any tick tells the file by its status. The status is the file's own, which the
        // check found to be the executed one's (the capture's change time is not whole). The
        // root was the record's process's only if that process runs still, with its start, now
        // that the file is open. A device may hold another file system by now.
        if (found != Found::NotHashable &&
            (!ExecutableProof::onExecutedDevice(executed.device, statusOut, superBlock) ||
             !ExecutableProof::onExecutedFileSystem(executed.mountId, identity.mountId,
                                                    executed.device, executed.execTime, mounts) ||
             !ExecutableProof::pathStandsForExecutable(executed.view, executed.runByRoot, inOwnRoot,
                                                       statusOut) ||
             !ExecutableProof::changedWellBefore(statusOut.st_ctim, executed.execTime) ||
             (inOwnRoot && !ExecutableProof::sameStart(
                               executed.createTime, processStartTicks(executed.pid),
                               static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)), bootTime())))) {
            found = Found::NotHashable;
        }
        // Where no path leads to it, the file is found by what it is. Nobody but the file's own
        // file system stands behind a handle, so no view or user matters; the file must still
        // be the executed one, on its file system, settled before the exec, and of its
        // generation where the exec gave one (a later file of the number is told by its change).
        if (found == Found::NotHashable) {
            opened.reset();
            inRoot.reset(openByHandle(executed, mounts));
            if (inRoot.valid()) {
                checked = "/proc/self/fd/" + std::to_string(inRoot.get());
                found = check(checked, type, &executed, false, nullptr, statusOut, identity,
                              superBlock, opened, onHit);
                if (found != Found::NotHashable &&
                    (!ExecutableProof::onExecutedDevice(executed.device, statusOut, superBlock) ||
                     !ExecutableProof::onExecutedFileSystem(executed.mountId, identity.mountId,
                                                            executed.device, executed.execTime,
                                                            mounts) ||
                     !ExecutableProof::changedWellBefore(statusOut.st_ctim, executed.execTime) ||
                     (executed.generation != 0 &&
                      !hasGeneration(inRoot.get(), executed.generation)))) {
                    found = Found::NotHashable;
                }
            }
        }
    }
    ExecutableProof::Mount kind = ExecutableProof::Mount::Unproven;
    if (found != Found::NotHashable &&
        (!ExecutableProof::writableOnlyByRoot(statusOut, checked,
                                              ExecutableProof::MountTable::agent(), &kind,
                                              &below) ||
         !ExecutableProof::settledBefore(below, executed.execTime))) {
        found = Found::NotHashable;
    }
    if (found == Found::Digest && !(hitBelow == below)) {
        // Read while a file below held other bytes: that entry no longer describes the file.
        forget(keyOf(statusOut, identity));
        if (!retried) {
            return findExecuted(executed, type, hexOut, entropyOut, keyOut, statusOut, toHash,
                                linkOut, links, belowOut, true);
        }
        found = Found::NotHashable;
    }
    if (belowOut != nullptr) {
        *belowOut = below;
    }
    // Device, inode number and change time name one file only within one inode-number space.
    if (found != Found::NotHashable && executed.device != 0 &&
        !ExecutableProof::inExecutedSubvolume(executed.subvolume, identity.hasSubvolume,
                                              identity.subvolume,
                                              kind == ExecutableProof::Mount::Stacked)) {
        found = Found::NotHashable;
    }
    if (found != Found::NotHashable) {
        if (linkNamesIt || linkRunsIt) {
            // The link names what the process runs by now: another program it executed since
            // (even one back to this very file, rewritten meanwhile) may show all that was checked.
            linkOut = {true, executed.pid, executed.execTime};
        }
        keyOut = keyOf(statusOut, identity);
        if (linkNamesIt && !isExecutedFile(statusOut, executed, superBlock)) {
            // Its start, read before the file is, tells once it has been read whether the process
            // ran the file throughout.
            whileRunning = {true, executed.pid, processStartTicks(executed.pid), {}, since};
        }
        whileRunning.key = keyOut;
        // A digest answered now, after the check read the file's sample, or the file about to
        // be read: either way the process must run the file still.
        if (!HashCache::stillRuns(whileRunning)) {
            return Found::NotHashable;
        }
    }
    if (found == Found::Digest) {
        hexOut = std::move(hex);
        entropyOut = entropy;
    }
    if (found == Found::NeedsHash) {
        toHash.key = keyOut;
        toHash.size = statusOut.st_size;
        toHash.path = executed.path;
        toHash.file = std::move(opened);
        toHash.whileRunning = whileRunning;
        if (whileRunning.needed) {
            toHash.reader = whileRunning;
        } else if (linkNamesIt) {
            // Its link named the file just now; its start, read after, tells later whether it ran
            // the file since without a break.
            toHash.reader = {true, executed.pid, processStartTicks(executed.pid), keyOut, since};
        }
    }
    return found;
}

std::optional<HashCacheEntry> HashCache::build(const std::string& path, FileHashType type,
                                               double* entropyOut, const FSUtils::GiveUp& giveUp) {
    const RegularFile file(path);
    return build(file, path, type, entropyOut, giveUp);
}

std::optional<HashCacheEntry> HashCache::build(const RegularFile& file, const std::string& path,
                                               FileHashType type, double* entropyOut,
                                               const FSUtils::GiveUp& giveUp,
                                               const RunningCheck& runner) {
    const int64_t nowNs = clock_.monotonicNs();
    const int64_t nowSeconds = nowNs / kNsPerSecond;
    uint8_t head[kHeadBytes] = {};
    if (!readHead(file, head)) {
        return std::nullopt;
    }
    const struct stat& st = file.status();
    if (st.st_size > limits_.maxFileBytes) {
        return std::nullopt;
    }
    const HashCacheKey key = hashCacheKeyOf(file.fullStatus());
    // The files below (a loop device's backing file, an overlay file's data file) as the read
    // begins: the bytes read are theirs only if they settled before and show the same after it.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.fd());
    ExecutableProof::FilesBelow below;
    (void)ExecutableProof::writableOnlyByRoot(st, opened, ExecutableProof::MountTable::agent(),
                                              nullptr, &below);
    // One that changed within a tick of the read may be written again in that tick with no
    // change of its time: the digest is then that of the bytes read, for an execution that saw
    // the same times, but no later look can tell it from another, so it is not kept.
    const bool belowSettled =
        std::none_of(below.begin(), below.end(), [&](const ExecutableProof::FileBelow& one) {
            const int64_t since = clock_.realtimeNs() -
                                  nanoseconds({one.changeSeconds, one.changeNanoseconds});
            return since < kSettledChangeNs && since > -kSettledChangeNs;
        });

    // A file that grows while it is read is given up at the size limit as well.
    const int64_t maxChunks =
        limits_.maxFileBytes / static_cast<int64_t>(FSUtils::kHashChunkSize) + 2;
    int64_t chunks = 0;
    const FSUtils::GiveUp giveUpOrTooLong = [&] {
        return ++chunks > maxChunks || (giveUp && giveUp());
    };
    auto hasher = std::make_shared<HashingFileChunkProcessorImpl>(type);
    auto entropy = std::make_shared<EntropyFileChunkProcessorImpl>();
    auto count = std::make_shared<ByteCount>();
    const Result read = FSUtils::processFileChunksUnless(file.fd(), {hasher, entropy, count},
                                                         FSUtils::kHashChunkSize, giveUpOrTooLong);
    if (read.code == FSUtils::kReadAbandoned) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:362 abandoned {}", Agent::escapeForLog(path));
        return std::nullopt;
    }
    if (!read.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:367 error reading file for hash {} {}", read.code,
                   Agent::escapeForLog(path));
        return std::nullopt;
    }
    if (!hasher->isValid()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:373 unable to hash {} {}", hasher->getError().code,
                   Agent::escapeForLog(path));
        return std::nullopt;
    }
    // The bytes of the status the file was opened in are as many as its size then. A read that
    // gave fewer met an end that a cut made meanwhile (a truncation before a rewrite), one that
    // gave more a write past it: either way not the bytes of that status, whatever the status
    // looks like afterwards (a read that a process ran throughout is taken despite a moved
    // status). A read of no bytes is the digest of nothing, which no process can execute.
    if (count->total() == 0 || count->total() != static_cast<uint64_t>(st.st_size)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:399 read {} of {} bytes {}", count->total(),
                   static_cast<int64_t>(st.st_size), Agent::escapeForLog(path));
        return std::nullopt;
    }
    HashCacheEntry entry;
    entry.hexDigest = hasher->getHexDigest();
    entry.entropy = entropy->getEntropy();
    if (entropyOut != nullptr) {
        *entropyOut = entry.entropy;
    }
    if (samplingEnabled_) {
        entry.sampleLength =
            ((static_cast<uint64_t>(nowSeconds) ^ static_cast<uint64_t>(nowNs % kNsPerSecond)) &
             0x1FF) +
            0xE00;
        const Result r = sampleChecksum(file, head, entry.sampleLength, entry.sampleChecksum);
        if (!r.ok()) {
            // The digest describes the file whatever its headers say (the kernel ignores some of
            // them); only the cheap re-check is lost, so the entry ages out like an unsampled one.
            OMBREL_LOG('W', kLog, "{:02d} {:x}:393 {} {} {}", r.code,
                       Agent::escapeForLog(r.message), Agent::escapeForLog(path));
            entry.sampleLength = 0;
            entry.sampleChecksum = 0;
        }
    }
    // Only now that every byte, the sample's included, has been read: a status that moved since
    // the open may mean a write in between, and the bytes read may then mix two contents, or be
    // the new content under the status of the old.
    ExecutableProof::FilesBelow belowAfter;
    (void)ExecutableProof::writableOnlyByRoot(st, opened, ExecutableProof::MountTable::agent(),
                                              nullptr, &belowAfter);
    if (!(belowAfter == below)) {
        OMBREL_LOG('D', kLog, "{:02d} {:x}:408 changed below while read {}",
                   Agent::escapeForLog(path));
        return std::nullopt;
    }
    bool storable = true;
    if (!FSUtils::stillShowsStatus(file.fd(), st)) {
        // A process that ran the file from before the open until now kept every writer out, so
        // the status moved by a chmod, link, touch or rename, not by a write: the bytes are the
        // file's, but no later status can be shown to be theirs, so nothing is kept.
        if (!runner.needed || !stillRuns(runner)) {
            OMBREL_LOG('D', kLog, "{:02d} {:x}:396 changed while read {}",
                       Agent::escapeForLog(path));
            return std::nullopt;
        }
        storable = false;
    }
    entry.inode = key.inode;
    entry.device = key.device;
    entry.subvolume = key.subvolume;
    entry.mountId = key.mountId;
    entry.changeTime = st.st_ctim.tv_sec;
    entry.changeTimeNsec = st.st_ctim.tv_nsec;
    entry.modifyTime = st.st_mtim.tv_sec;
    entry.modifyTimeNsec = st.st_mtim.tv_nsec;
    entry.size = st.st_size;
    const int64_t sinceChange = clock_.realtimeNs() - nanoseconds(st.st_ctim);
    // A change time ahead of the clock is as close as one just behind it.
    entry.changedWhileHashed = sinceChange < kSettledChangeNs && sinceChange > -kSettledChangeNs;
    entry.statusMovedDuringRead = !storable;
    entry.below = std::move(below);
    entry.computedAt = nowSeconds;
    entry.lastChecked = nowSeconds;
    entry.path = path;
    entry.type = type;
    entry.head.assign(head, head + kHeadKept);

    std::lock_guard<std::mutex> lock(tableMutex_);
    ++statistics_.computations;
    if (!storable || !belowSettled || !servable(key)) {
        return entry;
    }
    const auto found = table_.find(key);
    if (found != table_.end()) {
        found->second.entry = entry;
        touch(found->second);
        return entry;
    }
    if (table_.size() >= limits_.maxEntries && !uses_.empty()) {
        erase(table_.find(uses_.back()));
    }
    uses_.push_front(key);
    table_.emplace(key, Slot{entry, uses_.begin()});
    ++statistics_.entries;
    return entry;
}

std::optional<HashCacheEntry> HashCache::lookup(const std::string& path, FileHashType type,
                                                double* entropyOut) {
    std::optional<HashCacheEntry> reused;
    struct stat st {};
    std::unique_ptr<RegularFile> opened;
    FileIdentity identity;
    uint64_t superBlock = 0;
    switch (check(path, type, nullptr, false, nullptr, st, identity, superBlock, opened,
                  [&](const HashCacheEntry& entry) { reused = entry; })) {
        case Found::NotHashable: return std::nullopt;
        case Found::NeedsHash: return build(*opened, path, type, entropyOut);
        case Found::Digest: break;
    }
    return reused;
}

HashCacheStatistics HashCache::getStatistics() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return statistics_;
}

namespace FSUtils {

std::optional<std::string> hashFileCached(HashCache& cache, const std::string& path,
                                          FileHashType type, double& entropy) {
    std::optional<HashCacheEntry> entry = cache.lookup(path, type, &entropy);
    if (!entry) {
        return std::nullopt;
    }
    entropy = entry->entropy;
    return entry->hexDigest;
}

std::optional<std::string> hashFileCached(const std::string& path, FileHashType type,
                                          double& entropy) {
    return hashFileCached(HashCache::instance(), path, type, entropy);
}

std::optional<std::string> hashFileCached(const std::string& path, FileHashType type) {
    double entropy = 0.0;
    return hashFileCached(path, type, entropy);
}

}  // namespace FSUtils
