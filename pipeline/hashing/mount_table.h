#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/hashing/files_below.h"
#include "shared/kernel_mounts.h"
#include "shared/non_copyable.h"

// The agent's own mount table, as the executable proof needs it: which file systems' bytes change
// only through this host's kernel (see executable_proof.h, rule 3, for why that matters). A block
// device passes when the kernel drives a device behind it, when it is one of the kernel's own
// memory disks (zram, brd: known by the driver the kernel registered its major number for, not by
// a mark that software could copy; a zram device that writes pages back to another device keeps
// bytes there, and fails), or when it stacks on such devices alone; a loop device only while its
// backing file is root's alone. Every other device that software makes up (a network block device,
// one served from user space, an unbound loop device) fails.
namespace ExecutableProof {

// Root's, and no write bit for anyone else.
bool rootsAlone(const struct stat& st);

// The folders an overlay stacks, into `layers`, from its options as a mount table shows them (its
// super block's options, escaped, comma separated): every lower layer (lowerdir='s list, its
// data-only layers after "::" included, and each lowerdir+= and datadir+= of the new mount API)
// and the upper one. False, with none, when it names no lower layer or when an option cannot be
// read or is not known: it may name a layer that would then go unjudged.
[[nodiscard]] bool overlayLayers(const std::string& options, std::vector<std::string>& layers);

// An overlay's layers by their part, and what its options say of metadata-only copies.
struct OverlayStack {
    std::string upper;                   // empty: none
    std::vector<std::string> lower;      // from the top
    std::vector<std::string> dataOnly;   // reached only through a lower file's redirect
    bool userXattr = false;              // its marks are user.overlay.*, else trusted.overlay.*
    enum class Metacopy { Unsaid, On, Off } metacopy = Metacopy::Unsaid;

    // Whether a file of it may show the metadata of one layer's file and the bytes of another's:
    // with metacopy on, by its options or, where they do not say, by the overlay module's default
    // (`byDefault`, the options showing only what differs from it), or with any data-only layer.
    bool mayCopyMetadataOnly(bool byDefault) const;
};

// The same reading as overlayLayers, by part.
[[nodiscard]] bool overlayStack(const std::string& options, OverlayStack& stack);


// What the proof may say of the bytes of a file system's files; the order is from most trusted.
enum class Mount : uint8_t {
    HostOnly,  // they change only through this host's kernel: a running program's cannot
    Stacked,   // an overlay of such file systems: a lower file can be written behind the program
    Unproven,  // anything else
};

// What lies beneath a file system's files that the proof must judge at each query: the loop
// devices' backing files as they are now, and, for an overlay that may keep metadata-only copies,
// its layers, among which the file that holds a file's bytes is to be found (see
// overlayDataFile).
struct Beneath {
    FilesBelow files;
    std::shared_ptr<const OverlayStack> metadataCopies;
};

// The file systems mounted in the agent's own mount namespace, by device and by mount id,
// followed whenever the kernel says the table changed. A loop device's backing file may change its
// owner or mode, or be opened for writing by one who held it before, with no change of the table,
// so that file is looked at again at each query (by its identity, without going to any file
// system's server: a few system calls whatever the number of processes, for loop devices alone).
//
// Kept by the kernel's unique mount id (where the kernel lists mounts by it: listmount and
// statmount, Linux 6.8 on, with each mount's source and options, 6.13 on), a verdict on a
// device's kind rests on the mounts it was judged from: every mount of that device, and those of
// the file systems below it (a loop device's backing file's, an overlay's layers'), recursively.
// While each of them is still in the table, its super block lives and the device number names it,
// so the verdict stands whatever else is mounted or unmounted; once one leaves, the verdicts that
// rested on it are judged again, as is a device's once it is mounted once more. A unique id is
// never given to another mount, so a mount gone and another come between two looks cannot pass
// for one that stayed. A change costs the list of the namespace's ids and one question per new
// mount; the table holds what the kernel holds for the namespace. A mount the kernel cannot
// describe within `describedWithin` bytes is judged alone: its file system's files give no digest.
// Read from a file, or on a kernel that cannot tell, the table is read whole again at each change,
// and every verdict is judged again. Where the kernel can tell but fails to at a change, the table
// is read as text for that change and asks the kernel by unique id afresh at the next (the two
// kinds of ids never meet: the kernel numbers unique ones from 2^31 on, the others below).
//
// Threads: any; one lock around the table.
class MountTable : NonCopyable {
public:
    // The overlay module's default for metadata-only copies, where the kernel shows it.
    static constexpr char kOverlayMetacopyDefault[] = "/sys/module/overlay/parameters/metacopy";

    // The agent's own.
    static MountTable& agent();

    // `path`: a mount table in the format of /proc/self/mountinfo, read as text; `blockDevices`:
    // the folder of block devices by number, as /sys/dev/block; `blockDrivers`: the kernel's
    // register of device numbers by driver, as /proc/devices; `overlayMetacopy`: the overlay
    // module's default for metadata-only copies, as its parameter file ("Y" or "N").
    explicit MountTable(std::string path, std::string blockDevices = "/sys/dev/block",
                        std::string blockDrivers = "/proc/devices",
                        std::string overlayMetacopy = kOverlayMetacopyDefault);
    // The calling process's mount namespace, by unique mount id where the kernel can tell.
    // `captureClock`: the clock the capture stamps its exec events with (ns), read after each
    // listing of the table to note when each mount was first listed; without it no mount is
    // known to be listed before an exec but those listed when the capture opened.
    explicit MountTable(std::size_t describedWithin = KernelMounts::kMaxStatMountBytes,
                        std::function<uint64_t()> captureClock = {});
    ~MountTable();

    // Whether the table is kept by unique mount id; statx's mask bit for the ids it is kept by.
    [[nodiscard]] bool followsMountsById();
    unsigned mountIdMask();

    // The kind of the file system of device `device`, or of mount `mountId` (0: none known); false
    // when neither is in the table.
    [[nodiscard]] bool kindOf(uint64_t device, uint64_t mountId, Mount& kind);
    // The same, with what lies beneath it now (`beneath`, left empty for a kind Unproven).
    [[nodiscard]] bool kindOf(uint64_t device, uint64_t mountId, Mount& kind, Beneath& beneath);
    // The device of mount `mountId`'s super block, as the table shows it; false when the table
    // does not hold that mount.
    [[nodiscard]] bool deviceOfMount(uint64_t mountId, uint64_t& device);
    // Whether the mount of unique id `mountId` is in the table with the super block of device
    // `device`; never where the table is not kept by unique id. Within a group, a mount found
    // is one the group's verdicts rest on. `firstListed`, when given, receives when the table
    // first listed it: the capture's clock read after that listing, kListedBeforeCapture for one
    // listed when the capture opened, kListedAtUnknownTime where no clock was given.
    [[nodiscard]] bool listedOnDevice(uint64_t mountId, uint64_t device,
                                      uint64_t* firstListed = nullptr);
    // Lists the table now, before the capture opens: every mount listed then lived before any
    // exec the capture will read (an exec names its mount only in an event read).
    void noteCaptureOpening();

    static constexpr uint64_t kListedBeforeCapture = 0;
    static constexpr uint64_t kListedAtUnknownTime = ~uint64_t{0};
    // The unique ids of the mounts of device `device`'s super block, ascending; none where the
    // table is not kept by unique id.
    std::vector<uint64_t> mountsOfDevice(uint64_t device);
    // Reads the table again now.
    void reload();

    // A group of queries on the calling thread that asks the kernel's change notice at its first
    // query and, when there were more, at its end, instead of at each query. endGroup is true when
    // each verdict given within the group held for every file looked at within it: by unique id,
    // when every mount those verdicts rested on is still in the table at the end; read as text,
    // when the table was not read again meanwhile (by any thread). When false, the group's
    // verdicts must be dropped. A group of one query asks as that query alone would. Without a
    // group, each query asks the notice itself.
    void beginGroup();
    [[nodiscard]] bool endGroup();

private:
    struct Line {
        std::string type;
        std::string source;
        std::string options;  // as the table shows them, escaped
        uint64_t device = 0;  // of the super block
    };
    // A kind, the loop devices whose backing files must still be root's alone for it to hold, and
    // the mounts it was judged from; for an overlay that may keep metadata-only copies, its stack.
    struct Verdict {
        Mount kind = Mount::Unproven;
        std::vector<uint64_t> loops;
        std::vector<uint64_t> mounts;
        std::shared_ptr<const OverlayStack> metadataCopies;
    };
    // The file found as a loop device's backing file when the table was read.
    struct Backing {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    void reloadIfChanged();  // requires mutex_
    void reloadLocked();     // requires mutex_
    // Brings the table by unique id up to date and drops the verdicts that rested on a mount
    // gone; false when the kernel could not tell. Requires mutex_.
    [[nodiscard]] bool followChanges();
    // statx's mask bit for the mount ids the table is kept by. Requires mutex_.
    unsigned idMaskLocked() const;
    [[nodiscard]] bool deviceAndMount(int fd, uint64_t& device, uint64_t& mountId,
                                      struct statx& sx);  // requires mutex_
    // All below require mutex_; `depth` bounds file systems stacked on file systems.
    Verdict verdictOf(uint64_t device, uint64_t mountId, int depth);
    Verdict verdictOfLine(const Line& line, uint64_t device, int depth);
    [[nodiscard]] bool blockDevicePasses(uint64_t device, int depth, std::vector<uint64_t>& loops);
    [[nodiscard]] bool loopPasses(uint64_t loop, int disk, int depth, std::vector<uint64_t>& loops);
    [[nodiscard]] bool layerPasses(const std::string& path, int depth,
                                   std::vector<uint64_t>& loops);
    // `found` receives the backing file's identity and change time as looked at.
    [[nodiscard]] bool backingRootsAlone(uint64_t loop, FileBelow& found);

    const std::string path_;
    const std::string blockDevices_;
    const std::string blockDrivers_;
    const std::string overlayMetacopy_;
    int fd_ = -1;  // held open: the kernel flags it when the table changes
    std::mutex mutex_;  // guards all below
    std::size_t describedWithin_ = KernelMounts::kMaxStatMountBytes;
    bool kernelTells_ = false;  // the kernel lists the namespace's mounts by unique id
    bool byId_ = false;  // kept by unique mount id, else read as text
    std::unordered_map<uint64_t, Line> mounts_;                    // by mount id
    std::unordered_map<uint64_t, std::vector<uint64_t>> byDevice_;  // mount ids
    std::unordered_map<uint64_t, Verdict> verdicts_;  // by device, while they stand
    std::unordered_map<uint64_t, Backing> backings_;  // by loop device
    // When each mount kept by unique id was first listed (see listedOnDevice), by mount id.
    std::unordered_map<uint64_t, uint64_t> firstListed_;
    const std::function<uint64_t()> captureClock_;
    std::vector<uint64_t> restsOn_;  // the mounts met while a verdict is judged
    bool loaded_ = false;
    // Times the table was built afresh: read as text, or asked by unique id after a read as text.
    uint64_t builds_ = 0;
};

// The device of the super block of the file system that the open file `fd` was reached through:
// the kernel names the descriptor's mount, which the descriptor holds while it is open, and
// `mounts` shows that mount's device. 0 when the kernel does not name it (before Linux 5.8) or
// `mounts` does not hold it (a mount of another mount namespace).
uint64_t superBlockDevice(int fd, MountTable& mounts);

}  // namespace ExecutableProof
