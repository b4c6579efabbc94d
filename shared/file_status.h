#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

// What statx tells of a file beyond `struct stat`: its birth, the inode-number space it lies in
// within its file system, and the mount it was reached through.
struct FileIdentity {
    // btrfs numbers the inodes of each subvolume afresh, all under one super block: the
    // subvolume's id (`stx_subvol`) tells them apart. `hasSubvolume` when the kernel reports one.
    bool hasSubvolume = false;
    uint64_t subvolume = 0;
    // The unique id of the mount the file was reached through, which the kernel never gives to
    // another mount (Linux 6.8 on); 0 when the kernel gives none.
    uint64_t mountId = 0;
};

struct FileStatus {
    struct stat status {};
    bool hasBirth = false;  // the file system keeps the file's birth time
    struct timespec birth {};
    FileIdentity identity;
};

// The status of the file `path` names under `folder` (links followed) or, with an empty path, of
// the open descriptor `folder`, with statx's `flags`, in one system call: 0, or the error number.
int statusOf(int folder, const char* path, int flags, FileStatus& out);
