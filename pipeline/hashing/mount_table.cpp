#include "pipeline/hashing/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "pipeline/exec_history.h"
#include "shared/file_utils.h"
#include "shared/kernel_mounts.h"
#include "shared/scoped_fd.h"

namespace ExecutableProof {

namespace {

// How deep file systems may stand on file systems (an overlay of a loop device's image on ...).
constexpr int kMaxDepth = 8;

// The kernel writes a space, tab, newline or backslash in a mount table's field as \ooo.
std::string unescapeOctal(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One option as the table shows it (a comma, space, tab, newline or backslash of its value
// written as \ooo, so that a bare comma always ends an option) as the kernel holds it; false when a
// backslash starts no such escape, which the kernel never writes.
bool unescapeShown(const std::string& text, std::string& out) {
    out.clear();
    const auto octal = [&](size_t at, char highest) {
        return text[at] >= '0' && text[at] <= highest;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size() || !octal(i + 1, '3') || !octal(i + 2, '7') ||
            !octal(i + 3, '7')) {
            return false;
        }
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
        i += 3;
    }
    return true;
}

// A value in the overlay's own escaping (of lowerdir= and upperdir=, as the mounter gave it): a
// backslash takes the next character as it is (the ':' or ',' of a folder's name). With `split`,
// lowerdir='s list: ':' ends a layer and "::" the layers above the data-only layers that follow
// (`dataFrom`: how many came before, when there are such).
// False when it names an empty layer (a ':' first or last, ":::") or ends in a lone backslash.
bool overlayFolders(const std::string& value, bool split, std::vector<std::string>& layers,
                    size_t* dataFrom = nullptr) {
    std::string layer;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || (split && value[i] == ':')) {
            if (layer.empty()) {
                return false;
            }
            layers.push_back(std::move(layer));
            layer.clear();
            if (i + 1 < value.size() && value[i + 1] == ':') {
                ++i;
                if (dataFrom != nullptr && *dataFrom == SIZE_MAX) {
                    *dataFrom = layers.size();
                }
            }
            continue;
        }
        if (value[i] == '\\' && ++i == value.size()) {
            return false;
        }
        layer += value[i];
    }
    return true;
}

// The overlay's settings that name no folder, and the super block's flags and security labels
// that the table shows with them.
bool overlaySetting(const std::string& name) {
    static const char* const settings[] = {
        "ro", "rw", "sync", "dirsync", "mand", "lazytime",  // the super block's
        "default_permissions", "redirect_dir", "index", "uuid", "nfs_export", "xino", "metacopy",
        "verity", "volatile", "userxattr", "override_creds",              // the overlay's
        "seclabel", "context", "fscontext", "defcontext", "rootcontext"};  // SELinux's labels
    return std::any_of(std::begin(settings), std::end(settings),
                       [&](const char* setting) { return name == setting; });
}

// overlayLayers, which leaves what it read on failure; with `stack`, by part too.
bool readOverlayLayers(const std::string& options, std::vector<std::string>& layers,
                       OverlayStack* stack = nullptr) {
    bool lower = false;
    for (size_t start = 0; start <= options.size();) {
        size_t end = options.find(',', start);
        if (end == std::string::npos) {
            end = options.size();
        }
        std::string option;
        if (!unescapeShown(options.substr(start, end - start), option)) {
            return false;
        }
        start = end + 1;
        const size_t equals = option.find('=');
        const std::string name = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        if (name == "lowerdir" || name == "upperdir") {
            const size_t from = layers.size();
            size_t dataFrom = SIZE_MAX;
            if (!overlayFolders(value, name == "lowerdir", layers, &dataFrom)) {
                return false;
            }
            lower = lower || name == "lowerdir";
            if (stack != nullptr) {
                for (size_t i = from; i < layers.size(); ++i) {
                    if (name == "upperdir") {
                        stack->upper = layers[i];
                    } else if (dataFrom != SIZE_MAX && i >= dataFrom) {
                        stack->dataOnly.push_back(layers[i]);
                    } else {
                        stack->lower.push_back(layers[i]);
                    }
                }
            }
        } else if (name == "lowerdir+" || name == "datadir+") {
            // One layer each, its path as it is: the overlay does not escape these.
            if (value.empty()) {
                return false;
            }
            layers.push_back(value);
            lower = true;
            if (stack != nullptr) {
                (name == "datadir+" ? stack->dataOnly : stack->lower).push_back(value);
            }
        } else if (name != "workdir" && !overlaySetting(name)) {
            // The work folder is the overlay's scratch space, never seen through it; an option not
            // known may name a layer not seen here.
            return false;
        } else if (stack != nullptr && name == "metacopy") {
            if (value != "on" && value != "off") {
                return false;
            }
            stack->metacopy = value == "on" ? OverlayStack::Metacopy::On : OverlayStack::Metacopy::Off;
        } else if (stack != nullptr && name == "userxattr") {
            stack->userXattr = true;
        }
    }
    return lower;
}

}  // namespace

bool overlayLayers(const std::string& options, std::vector<std::string>& layers) {
    layers.clear();
    if (!readOverlayLayers(options, layers)) {
        layers.clear();
        return false;
    }
    return true;
}

bool overlayStack(const std::string& options, OverlayStack& stack) {
    std::vector<std::string> layers;
    stack = {};
    if (!readOverlayLayers(options, layers, &stack)) {
        stack = {};
        return false;
    }
    return true;
}

bool OverlayStack::mayCopyMetadataOnly(bool byDefault) const {
    return metacopy == Metacopy::On || (metacopy == Metacopy::Unsaid && byDefault) ||
           !dataOnly.empty();
}

namespace {

// Local block file systems and read-only images: their bytes are their device's.
bool onBlockDevice(const std::string& type) {
    static const char* const kinds[] = {"ext2",    "ext3",  "ext4",     "xfs",      "btrfs",
                                        "f2fs",    "jfs",   "reiserfs", "nilfs2",   "vfat",
                                        "msdos",   "exfat", "ntfs3",    "squashfs", "erofs",
                                        "iso9660", "udf",   "cramfs",   "romfs"};
    return std::any_of(std::begin(kinds), std::end(kinds),
                       [&](const char* kind) { return type == kind; });
}

// One line of a mount table: "36 35 98:0 /root /mnt opts [optional...] - type source superopts".
bool parseMountLine(const std::string& line, uint64_t& mountId, uint64_t& device,
                    std::string& type, std::string& source, std::string& options) {
    std::istringstream in(line);
    std::string id, parent, majorMinor, word;
    if (!(in >> id >> parent >> majorMinor)) {
        return false;
    }
    while (in >> word && word != "-") {
    }
    if (word != "-" || !(in >> type >> source >> options)) {
        return false;
    }
    unsigned major = 0, minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) {
        return false;
    }
    mountId = std::strtoull(id.c_str(), nullptr, 10);
    device = makedev(major, minor);
    // The options stay as shown: a comma within a value is told from one between options only so.
    source = unescapeOctal(source);
    return true;
}

// A small file of sysfs, without its last newline.
bool readSmall(int folder, const std::string& name, std::string& out) {
    Agent::ScopedFd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    char text[4200];
    const ssize_t n = ::read(file.get(), text, sizeof text);
    if (n <= 0 || static_cast<size_t>(n) == sizeof text) {
        return false;
    }
    out.assign(text, static_cast<size_t>(n));
    if (out.back() == '\n') {
        out.pop_back();
    }
    return true;
}

bool parseDevice(const std::string& text, uint64_t& device) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) {
        return false;
    }
    device = makedev(major, minor);
    return true;
}

// Opens `name` under `folder` with no symbolic link on the way and only from what the kernel
// holds already, so that no file system's server is asked (and none can keep the agent waiting).
int openHeld(int folder, const std::string& name, uint64_t flags) {
    struct open_how how {};
    how.flags = flags | O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    // A walk from what the kernel holds gives up (EAGAIN) where a mount or a rename anywhere on
    // the host races it, as well as where it would have to ask the file system: a few tries keep
    // the first from failing a verdict that then stands.
    int fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) {
            break;
        }
    }
    return fd;
}

// Whether the kernel counts no writer of the file that `pathFd` (an O_PATH descriptor of a regular
// file) names: no descriptor open for writing anywhere, one in flight in a unix socket or
// registered with io_uring included, and no writable shared mapping, which outlives its
// descriptor. The kernel grants a read lease only while that count (i_writecount) is naught, so
// the lease is asked for and given back at once: held, it would make a writer's open wait. Any
// doubt (leases switched off, a file system without them) counts as a writer.
bool noWriter(int pathFd) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
    // Opened again through the descriptor already held, not by name: the same file, on a file
    // system already judged, so that no server is asked.
    Agent::ScopedFd file(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held {};
    struct stat opened {};
    if (!file.valid() || ::fstat(pathFd, &held) != 0 || ::fstat(file.get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode) || opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) {
        return false;
    }
    // A writer that opens the file while the lease is held breaks it, and the kernel signals the
    // lease's holder: with a signal whose default is to be ignored, not SIGIO, which would end
    // the agent.
    if (::fcntl(file.get(), F_SETSIG, SIGWINCH) != 0 ||
        ::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0) {
        return false;
    }
    (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
    return true;
}

// The name of the driver that the kernel registered the block major `major` for, from its
// register in the format of /proc/devices (`path`); empty when it names none.
std::string blockDriverOf(const std::string& path, unsigned major) {
    // A few hundred bytes on any host; what lies past the bound is not read.
    std::string text;
    if (!FSUtils::readFile(path, 64u << 10, text).ok()) {
        return "";
    }
    std::istringstream lines(text);
    bool block = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        if (line.back() == ':') {
            // Character devices are numbered apart: the same major may name another driver there.
            block = line == "Block devices:";
            continue;
        }
        unsigned number = 0;
        char name[64] = {};
        if (block && std::sscanf(line.c_str(), "%u %63s", &number, name) == 2 && number == major) {
            return name;
        }
    }
    return "";
}

// Whether the disk `device`, whose folder in sysfs is `disk`, is one of the kernel's own memory
// disks, by the driver the kernel registered its major for (`drivers`: as /proc/devices): zram or
// brd ("ramdisk"). Only a driver in the kernel can register a major, while sysfs's files are the
// same for any disk made up by software. A zram device that writes idle pages back to a backing
// device keeps bytes there, which need not be the kernel's alone: it fails.
bool kernelsMemoryDisk(const std::string& drivers, uint64_t device, int disk) {
    const std::string driver = blockDriverOf(drivers, major(device));
    if (driver == "ramdisk") {
        return true;
    }
    if (driver != "zram") {
        return false;
    }
    std::string backing;
    if (::faccessat(disk, "backing_dev", F_OK, 0) != 0) {
        return errno == ENOENT;  // a kernel built without write-back
    }
    return readSmall(disk, "backing_dev", backing) && backing == "none";
}

bool deviceAndMount(int fd, uint64_t& device, uint64_t& mountId, struct statx& sx,
                    unsigned mountIdMask) {
    sx = {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | mountIdMask,
                &sx) != 0 ||
        (sx.stx_mask & mountIdMask) == 0) {
        return false;
    }
    device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    mountId = sx.stx_mnt_id;
    return true;
}

}  // namespace

bool rootsAlone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

MountTable& MountTable::agent() {
    static MountTable table(KernelMounts::kMaxStatMountBytes,
                            [] { return ExecHistoryRelay::instance().now(); });
    return table;
}

MountTable::MountTable(std::string path, std::string blockDevices, std::string blockDrivers,
                       std::string overlayMetacopy)
    : path_(std::move(path)),
      blockDevices_(std::move(blockDevices)),
      blockDrivers_(std::move(blockDrivers)),
      overlayMetacopy_(std::move(overlayMetacopy)) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

MountTable::MountTable(std::size_t describedWithin, std::function<uint64_t()> captureClock)
    : path_("/proc/self/mountinfo"),
      blockDevices_("/sys/dev/block"),
      blockDrivers_("/proc/devices"),
      overlayMetacopy_(kOverlayMetacopyDefault),
      captureClock_(std::move(captureClock)) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    // The kernel must tell each mount's source and options, and statx the unique id of a file's
    // mount, else the table is read as text.
    std::vector<uint64_t> ids;
    KernelMounts::MountStatus first;
    struct statx sx {};
    if (KernelMounts::listMounts(ids) != 0 || ids.empty() ||
        KernelMounts::statMount(ids.front(), first, describedWithin) != 0 || !first.hasSource ||
        !first.hasOptions ||
        ::statx(AT_FDCWD, "/", 0, KernelMounts::kStatxUniqueMountId, &sx) != 0 ||
        (sx.stx_mask & KernelMounts::kStatxUniqueMountId) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    describedWithin_ = describedWithin;
    kernelTells_ = true;
    byId_ = true;
}

unsigned MountTable::idMaskLocked() const {
    return byId_ ? KernelMounts::kStatxUniqueMountId : STATX_MNT_ID;
}

unsigned MountTable::mountIdMask() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idMaskLocked();
}

bool MountTable::followsMountsById() {
    std::lock_guard<std::mutex> lock(mutex_);
    return byId_;
}

bool MountTable::deviceAndMount(int fd, uint64_t& device, uint64_t& mountId, struct statx& sx) {
    return ExecutableProof::deviceAndMount(fd, device, mountId, sx, idMaskLocked());
}

MountTable::~MountTable() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void MountTable::reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadLocked();
}

namespace {

// The table whose group the thread is in, the queries made in it, and how often that table had
// been built afresh once the first had asked the change notice.
thread_local const MountTable* groupTable = nullptr;
thread_local uint64_t groupQueries = 0;
thread_local uint64_t groupBuilds = 0;
// By unique id: the mounts that the group's verdicts rested on.
thread_local std::unordered_set<uint64_t> groupMounts;

}  // namespace

void MountTable::beginGroup() {
    groupTable = this;
    groupQueries = 0;
    groupMounts.clear();
}

bool MountTable::endGroup() {
    const bool inGroup = groupTable == this;
    groupTable = nullptr;
    if (!inGroup) {
        return false;
    }
    if (groupQueries < 2) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    if (builds_ != groupBuilds) {
        return false;  // read as text meanwhile, or asked by unique id afresh after text
    }
    if (!byId_) {
        return true;
    }
    // A mount still listed has kept its super block, and with it the device number the verdict
    // was given for; one that left may have handed that number on.
    return std::all_of(groupMounts.begin(), groupMounts.end(),
                       [&](uint64_t id) { return mounts_.count(id) != 0; });
}

void MountTable::reloadLocked() {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const auto clear = [this] {
        byDevice_.clear();
        mounts_.clear();
        verdicts_.clear();
        backings_.clear();
        firstListed_.clear();
        ++builds_;
    };
    if (kernelTells_) {
        // After a read as text, whose ids are others, the kernel is asked for the whole table.
        if (!byId_) {
            clear();
            byId_ = true;
        }
        if (followChanges()) {
            return;
        }
    }
    byId_ = false;
    clear();
    if (fd_ < 0) {
        return;
    }
    std::string text;
    char chunk[8192];
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    loaded_ = true;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        uint64_t mountId = 0;
        Line mount;
        if (parseMountLine(line, mountId, mount.device, mount.type, mount.source, mount.options)) {
            byDevice_[mount.device].push_back(mountId);
            mounts_[mountId] = std::move(mount);
        }
    }
}

bool MountTable::followChanges() {
    std::vector<uint64_t> ids;
    if (KernelMounts::listMounts(ids) != 0) {
        return false;
    }
    // Read after the listing: each mount new to the table lived at this time at the latest.
    const uint64_t listedAt = captureClock_ ? captureClock_() : kListedAtUnknownTime;
    const std::unordered_set<uint64_t> listed(ids.begin(), ids.end());
    std::unordered_set<uint64_t> gone;
    for (const auto& mount : mounts_) {
        if (listed.count(mount.first) == 0) {
            gone.insert(mount.first);
        }
    }
    std::unordered_set<uint64_t> added;  // devices
    for (const uint64_t id : ids) {
        if (mounts_.count(id) != 0) {
            continue;  // a mount keeps its super block, kind and source for its life
        }
        KernelMounts::MountStatus status;
        const int error = KernelMounts::statMount(id, status, describedWithin_);
        if (error == ENOENT) {
            continue;  // gone already: the kernel flags the table again
        }
        Line mount;
        if (error == EOVERFLOW && status.id == id) {
            // Not described within the bound: of no kind, the mount is judged alone, and its
            // file system's files give no digest.
            mount.device = status.device;
        } else if (error != 0) {
            return false;
        } else {
            // statmount tells the source as it is, and the options escaped as the text shows them.
            mount = Line{status.type, status.source, status.options, status.device};
        }
        byDevice_[mount.device].push_back(id);
        added.insert(mount.device);
        mounts_[id] = std::move(mount);
        firstListed_.emplace(id, listedAt);
    }
    for (const uint64_t id : gone) {
        const auto mount = mounts_.find(id);
        std::vector<uint64_t>& same = byDevice_[mount->second.device];
        same.erase(std::remove(same.begin(), same.end(), id), same.end());
        if (same.empty()) {
            byDevice_.erase(mount->second.device);
        }
        mounts_.erase(mount);
        firstListed_.erase(id);
    }
    loaded_ = true;
    // A verdict stands while every mount it was judged from does; a device mounted once more is
    // judged again.
    std::unordered_set<uint64_t> loops;
    for (auto verdict = verdicts_.begin(); verdict != verdicts_.end();) {
        const std::vector<uint64_t>& restsOn = verdict->second.mounts;
        if (added.count(verdict->first) != 0 ||
            std::any_of(restsOn.begin(), restsOn.end(),
                        [&](uint64_t id) { return gone.count(id) != 0; })) {
            loops.insert(verdict->second.loops.begin(), verdict->second.loops.end());
            verdict = verdicts_.erase(verdict);
        } else {
            ++verdict;
        }
    }
    // A loop device's backing file was found with the first verdict that looked at it: once one
    // of those goes, the device may be bound to another file, so all of them are judged again.
    while (!loops.empty()) {
        std::unordered_set<uint64_t> more;
        for (const uint64_t loop : loops) {
            backings_.erase(loop);
        }
        for (auto verdict = verdicts_.begin(); verdict != verdicts_.end();) {
            const std::vector<uint64_t>& on = verdict->second.loops;
            if (std::any_of(on.begin(), on.end(),
                            [&](uint64_t loop) { return loops.count(loop) != 0; })) {
                more.insert(on.begin(), on.end());
                verdict = verdicts_.erase(verdict);
            } else {
                ++verdict;
            }
        }
        loops = std::move(more);
    }
    return true;
}

void MountTable::reloadIfChanged() {
    // The kernel flags the held descriptor at every mount and unmount in this namespace, so a
    // device number freed and given to another file system is never read from an old table.
    // Within a group the flag is asked at its first query and at its end (see beginGroup).
    const bool inGroup = groupTable == this;
    if (inGroup && groupQueries++ != 0) {
        return;
    }
    struct pollfd changed {fd_, POLLPRI, 0};
    if (fd_ < 0 || !loaded_ ||
        (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0)) {
        reloadLocked();
    }
    if (inGroup) {
        groupBuilds = builds_;
    }
}

bool MountTable::kindOf(uint64_t device, uint64_t mountId, Mount& kind) {
    Beneath beneath;
    return kindOf(device, mountId, kind, beneath);
}

bool MountTable::kindOf(uint64_t device, uint64_t mountId, Mount& kind, Beneath& beneath) {
    beneath = {};
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    if (byDevice_.count(device) == 0 && (mountId == 0 || mounts_.count(mountId) == 0)) {
        return false;
    }
    restsOn_.clear();
    const Verdict verdict = verdictOf(device, mountId, 0);
    kind = verdict.kind;
    for (const uint64_t loop : verdict.loops) {
        FileBelow backing;
        if (!backingRootsAlone(loop, backing)) {
            kind = Mount::Unproven;
        }
        beneath.files.push_back(backing);
    }
    if (kind == Mount::Unproven) {
        beneath = {};
    } else {
        beneath.metadataCopies = verdict.metadataCopies;
    }
    if (groupTable == this && byId_ && kind != Mount::Unproven) {
        groupMounts.insert(verdict.mounts.begin(), verdict.mounts.end());
    }
    return true;
}

bool MountTable::deviceOfMount(uint64_t mountId, uint64_t& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    const auto mount = mounts_.find(mountId);
    if (mountId == 0 || mount == mounts_.end()) {
        return false;
    }
    device = mount->second.device;
    return true;
}

bool MountTable::listedOnDevice(uint64_t mountId, uint64_t device, uint64_t* firstListed) {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    const auto mount = mounts_.find(mountId);
    if (!byId_ || mountId == 0 || mount == mounts_.end() || mount->second.device != device) {
        return false;
    }
    if (groupTable == this) {
        groupMounts.insert(mountId);
    }
    if (firstListed != nullptr) {
        const auto listed = firstListed_.find(mountId);
        *firstListed = listed != firstListed_.end() ? listed->second : kListedAtUnknownTime;
    }
    return true;
}

void MountTable::noteCaptureOpening() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed now, not on the change notice: once per open, and true even where the notice was
    // missed (a process that moved to another mount namespace since the table was made).
    reloadLocked();
    if (!byId_) {
        return;
    }
    for (const auto& mount : mounts_) {
        firstListed_[mount.first] = kListedBeforeCapture;
    }
}

std::vector<uint64_t> MountTable::mountsOfDevice(uint64_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    reloadIfChanged();
    const auto mounts = byDevice_.find(device);
    if (!byId_ || mounts == byDevice_.end()) {
        return {};
    }
    std::vector<uint64_t> ids = mounts->second;
    std::sort(ids.begin(), ids.end());
    return ids;
}

MountTable::Verdict MountTable::verdictOf(uint64_t device, uint64_t mountId, int depth) {
    if (depth > kMaxDepth) {
        return {};
    }
    auto lines = byDevice_.find(device);
    if (lines == byDevice_.end() && mountId != 0) {
        const auto mount = mounts_.find(mountId);
        if (mount != mounts_.end()) {
            device = mount->second.device;
            lines = byDevice_.find(device);
        }
    }
    if (lines == byDevice_.end()) {
        return {};  // mounted only in a mount namespace of someone else's
    }
    // The mounts each verdict is judged from gather in restsOn_, those of the file systems below
    // it (a loop device's backing file's, an overlay's layers') with them.
    const auto known = verdicts_.find(device);
    if (known != verdicts_.end()) {
        restsOn_.insert(restsOn_.end(), known->second.mounts.begin(), known->second.mounts.end());
        return known->second;
    }
    const std::size_t from = restsOn_.size();
    restsOn_.insert(restsOn_.end(), lines->second.begin(), lines->second.end());
    Verdict verdict{Mount::HostOnly, {}, {}};
    for (const uint64_t id : lines->second) {
        Verdict one = verdictOfLine(mounts_.at(id), device, depth);
        // Two mounts of one device are one file system; the least trusted kind is kept.
        verdict.kind = std::max(verdict.kind, one.kind);
        verdict.loops.insert(verdict.loops.end(), one.loops.begin(), one.loops.end());
        if (one.metadataCopies != nullptr) {
            verdict.metadataCopies = one.metadataCopies;
        }
    }
    std::sort(verdict.loops.begin(), verdict.loops.end());
    verdict.loops.erase(std::unique(verdict.loops.begin(), verdict.loops.end()),
                        verdict.loops.end());
    verdict.mounts.assign(restsOn_.begin() + static_cast<std::ptrdiff_t>(from), restsOn_.end());
    std::sort(verdict.mounts.begin(), verdict.mounts.end());
    verdict.mounts.erase(std::unique(verdict.mounts.begin(), verdict.mounts.end()),
                         verdict.mounts.end());
    verdicts_[device] = verdict;
    return verdict;
}

MountTable::Verdict MountTable::verdictOfLine(const Line& line, uint64_t device, int depth) {
    if (line.type == "tmpfs" || line.type == "ramfs") {
        return {Mount::HostOnly, {}};
    }
    Verdict verdict;
    if (onBlockDevice(line.type)) {
        // The table's device of a block file system is its disk, except where the file system
        // gives itself a device number of its own (btrfs): the device node its source names then.
        uint64_t disk = device;
        if (major(device) == 0) {
            struct stat node {};
            if (line.source.rfind("/dev/", 0) != 0 || ::stat(line.source.c_str(), &node) != 0 ||
                !S_ISBLK(node.st_mode)) {
                return {};
            }
            disk = node.st_rdev;
        }
        if (blockDevicePasses(disk, depth + 1, verdict.loops)) {
            verdict.kind = Mount::HostOnly;
        }
        return verdict;
    }
    if (line.type == "overlay") {
        std::vector<std::string> layers;
        auto stack = std::make_shared<OverlayStack>();
        if (!overlayLayers(line.options, layers) || !overlayStack(line.options, *stack)) {
            return {};
        }
        // The options show metacopy only where it differs from the module's default, so that
        // default is read with them; one not read counts as on.
        std::string byDefault;
        if (stack->mayCopyMetadataOnly(!FSUtils::readFile(overlayMetacopy_, 16, byDefault).ok() ||
                                       byDefault.empty() || byDefault[0] != 'N')) {
            verdict.metadataCopies = std::move(stack);
        }
        for (const std::string& layer : layers) {
            if (!layerPasses(layer, depth + 1, verdict.loops)) {
                return {};
            }
        }
        verdict.kind = Mount::Stacked;
        return verdict;
    }
    // FUSE (whoever serves it), network file systems and every kind not named above.
    return {};
}

bool MountTable::blockDevicePasses(uint64_t device, int depth, std::vector<uint64_t>& loops) {
    if (depth > kMaxDepth) {
        return false;
    }
    const std::string sys =
        blockDevices_ + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    Agent::ScopedFd disk(::open(sys.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!disk.valid()) {
        return false;
    }
    uint64_t diskDevice = device;
    if (::faccessat(disk.get(), "partition", F_OK, 0) == 0) {
        // A partition's bytes are its disk's.
        disk.reset(::openat(disk.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::string number;
        if (!disk.valid() || !readSmall(disk.get(), "dev", number) ||
            !parseDevice(number, diskDevice)) {
            return false;
        }
    }
    if (::faccessat(disk.get(), "loop/backing_file", F_OK, 0) == 0) {
        return loopPasses(diskDevice, disk.get(), depth, loops);
    }
    // A device stacked on others (device mapper, software RAID) holds what they hold.
    Agent::ScopedFd slavesFd(::openat(disk.get(), "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<uint64_t> slaves;
    if (slavesFd.valid()) {
        DIR* listing = ::fdopendir(slavesFd.get());
        if (listing == nullptr) {
            return false;
        }
        (void)slavesFd.release();
        bool read = true;
        for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
            const std::string name = entry->d_name;
            std::string number;
            uint64_t slave = 0;
            if (name == "." || name == "..") {
                continue;
            }
            if (!readSmall(::dirfd(listing), name + "/dev", number) ||
                !parseDevice(number, slave)) {
                read = false;
                break;
            }
            slaves.push_back(slave);
        }
        ::closedir(listing);
        if (!read) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    if (!slaves.empty()) {
        return std::all_of(slaves.begin(), slaves.end(), [&](uint64_t slave) {
            return blockDevicePasses(slave, depth + 1, loops);
        });
    }
    // A disk the kernel drives has a device behind it; one that only software makes up (a
    // network block device, a block device served from user space, an unbound loop) has not, and
    // neither have the kernel's own memory disks, whose bytes change only through this kernel.
    return ::faccessat(disk.get(), "device", F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
           kernelsMemoryDisk(blockDrivers_, diskDevice, disk.get());
}

bool MountTable::loopPasses(uint64_t loop, int disk, int depth, std::vector<uint64_t>& loops) {
    if (backings_.count(loop) == 0) {
        // The backing file's path as sysfs gives it names the file only as it is called now; the
        // loop device itself says which file it is, by device and inode.
        Backing backing;
        std::string uevent;
        if (!readSmall(disk, "loop/backing_file", backing.path) ||
            !readSmall(disk, "uevent", uevent)) {
            return false;
        }
        const size_t name = uevent.find("DEVNAME=");
        if (name == std::string::npos) {
            return false;
        }
        const std::string node =
            "/dev/" + uevent.substr(name + 8, uevent.find('\n', name) - name - 8);
        Agent::ScopedFd device(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat nodeStatus {};
        struct loop_info64 info {};
        if (!device.valid() || ::fstat(device.get(), &nodeStatus) != 0 ||
            !S_ISBLK(nodeStatus.st_mode) || nodeStatus.st_rdev != loop ||
            ::ioctl(device.get(), LOOP_GET_STATUS64, &info) != 0) {
            return false;
        }
        backing.device = makedev(major(info.lo_device), minor(info.lo_device));
        backing.inode = info.lo_inode;
        Agent::ScopedFd file(openHeld(AT_FDCWD, backing.path, 0));
        struct statx sx {};
        uint64_t fileDevice = 0, mountId = 0;
        if (!file.valid() || !deviceAndMount(file.get(), fileDevice, mountId, sx) ||
            fileDevice != backing.device || sx.stx_ino != backing.inode) {
            return false;
        }
        // And the backing file's own file system must hold its bytes as this device's must.
        const Verdict below = verdictOf(fileDevice, mountId, depth + 1);
        if (below.kind == Mount::Unproven) {
            return false;
        }
        loops.insert(loops.end(), below.loops.begin(), below.loops.end());
        backings_.emplace(loop, std::move(backing));
    }
    loops.push_back(loop);
    return true;
}

bool MountTable::backingRootsAlone(uint64_t loop, FileBelow& below) {
    below = {};
    const auto found = backings_.find(loop);
    if (found == backings_.end()) {
        return false;
    }
    // Looked at again at each query: its owner or mode may change with no change of the table.
    // Renamed, removed or replaced, the file no longer shows its identity at the path: no digest.
    const Backing& backing = found->second;
    Agent::ScopedFd file(openHeld(AT_FDCWD, backing.path, 0));
    struct stat st {};
    // Owner and mode say who may open it for writing from now on, not who holds it open already
    // (a user who made the file, before root took it over): once it is root's alone no one else
    // can open it for writing, so whoever the kernel then counts as a writer opened it before, or
    // is root's (a loop device bound read-write holds its file so itself). The kernel does not
    // say whose a writer is: any writer fails it. Owner and mode first, so that no writer can come
    // between the two looks.
    if (!file.valid() || ::fstat(file.get(), &st) != 0) {
        return false;
    }
    // A write in place changes the bytes of the file system above with no change to any of its
    // files' status: the caller holds the file to its change time as looked at here.
    below = {backing.device, backing.inode, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return S_ISREG(st.st_mode) && st.st_nlink > 0 &&
           static_cast<uint64_t>(st.st_dev) == backing.device && st.st_ino == backing.inode &&
           rootsAlone(st) && noWriter(file.get());
}

bool MountTable::layerPasses(const std::string& path, int depth, std::vector<uint64_t>& loops) {
    if (depth > kMaxDepth || path.empty() || path[0] != '/') {
        return false;
    }
    // The path names the layer only if nobody but root could have changed what each name on the
    // way names since the mount: each folder is root's and nobody else may write it, or it is
    // sticky and the entry in it is root's.
    Agent::ScopedFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0) {
        return false;
    }
    std::istringstream names(path);
    for (std::string name; std::getline(names, name, '/');) {
        if (name.empty() || name == ".") {
            continue;
        }
        Agent::ScopedFd next(name == ".." ? -1 : openHeld(folder.get(), name, O_DIRECTORY));
        struct stat nextStatus {};
        if (!next.valid() || ::fstat(next.get(), &nextStatus) != 0 || status.st_uid != 0 ||
            ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
             ((status.st_mode & S_ISVTX) == 0 || nextStatus.st_uid != 0))) {
            return false;
        }
        folder = std::move(next);
        status = nextStatus;
    }
    struct statx sx {};
    uint64_t device = 0, mountId = 0;
    if (!deviceAndMount(folder.get(), device, mountId, sx)) {
        return false;
    }
    const Verdict below = verdictOf(device, mountId, depth + 1);
    if (below.kind == Mount::Unproven) {
        return false;
    }
    loops.insert(loops.end(), below.loops.begin(), below.loops.end());
    return true;
}

uint64_t superBlockDevice(int fd, MountTable& mounts) {
    struct statx sx {};
    uint64_t device = 0, mountId = 0;
    if (fd < 0 || !deviceAndMount(fd, device, mountId, sx, mounts.mountIdMask()) ||
        !mounts.deviceOfMount(mountId, device)) {
        return 0;
    }
    return device;
}

}  // namespace ExecutableProof
