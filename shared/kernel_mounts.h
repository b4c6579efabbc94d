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

// The status of the mount of unique id `id`: 0, or the error number (ENOENT: no such mount in
// the caller's namespace, as once it is gone). Strings longer than `maxBytes` in all give
// EOVERFLOW.
int statMount(uint64_t id, MountStatus& out, std::size_t maxBytes = 256 * 1024);

// Where the mount of unique id `id` is mounted, as a path from the caller's root: 0, or the error
// number (ENOENT once it is gone, EOVERFLOW for a path longer than a path can be).
int mountPoint(uint64_t id, std::string& out);

}  // namespace KernelMounts
