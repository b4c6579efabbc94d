#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The kernel's answers about the mounts of the caller's mount namespace, one mount at a time,
// by the unique mount id that the kernel never gives to another mount (listmount(2) and
// statmount(2), Linux 6.8 on). The C library's headers may predate both, so the calls are made by
// number with the kernel's own structures written out here.
namespace KernelMounts {

// statx's mask bit for the unique mount id (Linux 6.8 on); the answer carries it in stx_mnt_id.
constexpr unsigned kStatxUniqueMountId = 0x4000U;

// The unique ids of every mount of the caller's mount namespace under its root, in ascending
// order, into `ids`: 0, or the error number (ENOSYS before Linux 6.8). Reads in slices of
// `slice` ids, so that the whole list is never asked for in one buffer of unbounded size.
int listMounts(std::vector<uint64_t>& ids, std::size_t slice = 512);

// What statmount tells of one mount that the mount table needs.
struct MountStatus {
    uint64_t id = 0;      // unique
    uint64_t oldId = 0;   // the one /proc/self/mountinfo shows, given again once the mount goes
    uint64_t device = 0;  // of the super block
    std::string type;     // the file system's kind, "fuse.x" for FUSE's subtype x
    std::string source;   // as the mount was given it (a device node, "tmpfs", a server's name)
    std::string options;  // the super block's options, comma separated, escaped as the table
    // Whether the kernel tells the source and the options (Linux 6.13 and 6.11 on; known from
    // the kernel's own list of what it supports, Linux 6.15 on); a field not told is empty.
    bool hasSource = false;
    bool hasOptions = false;
};

// The most that statMount's answer may take for any mount: its fixed head and the strings it asks
// for (not the mount point or root, which it does not ask), each as large as the kernel lets a
// mount hold it:
//   - the kind and FUSE's subtype: a name the kernel registered, and one from the mount's data,
//     which mount(2) takes in one page;
//   - the source: as the mounter gave it, a path at most (mount(2) takes it so, fsconfig's
//     strings are 256 bytes), or what the file system prints for it, which statmount unescapes;
//   - the options, each from a string the kernel took in: a page at most (mount(2)'s data page,
//     a path given by descriptor, fsconfig's strings), each byte shown as up to 4 (\ooo), with
//     its name and comma. A file system keeps one value per option, except an overlay, which
//     keeps one per layer: at most 500 layers (its stack's limit) with its upper and work
//     folders and a few settings of a few bytes.
constexpr std::size_t kPage = 4096;  // PATH_MAX, and the page mount(2) takes a string in
constexpr std::size_t kMaxOptionStrings = 512;
constexpr std::size_t kMaxStatMountBytes =
    512 + (3 + kMaxOptionStrings) * (4 * kPage + 32);  // the head, 3 for kind, subtype, source

// The status of the mount of unique id `id`: 0, or the error number (ENOENT: no such mount in
// the caller's namespace, as once it is gone). Strings longer than `maxBytes` in all give
// EOVERFLOW, with the mount's numbers (`id`, `oldId`, `device`) told still when the kernel tells
// them (else `id` is 0).
int statMount(uint64_t id, MountStatus& out, std::size_t maxBytes = kMaxStatMountBytes);

// Where the mount of unique id `id` is mounted, as a path from the caller's root: 0, or the error
// number (ENOENT once it is gone, EOVERFLOW for a path longer than a path can be).
int mountPoint(uint64_t id, std::string& out);

// Which folder of its file system the mount of unique id `id` shows at its point ("/" for the
// whole file system, the folder's path for a bind of a folder): as mountPoint.
int mountRoot(uint64_t id, std::string& out);

}  // namespace KernelMounts
