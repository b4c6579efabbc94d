/*
 * Fills FileStatus from a single statx call. The struct stat fields are rebuilt from statx's split
 * device numbers and timestamps. The birth time, btrfs subvolume and unique mount id are taken
 * only when the kernel's answer mask says it filled them.
 */
#include "shared/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// The build's kernel headers may predate these (Linux 6.8 and 6.10).
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#ifndef STATX_SUBVOL
#define STATX_SUBVOL 0x00008000U
#endif

namespace {

// Where the kernel puts `stx_subvol`, in the spare room that older headers leave after
// `stx_dio_offset_align`.
constexpr std::size_t kSubvolumeOffset = 0xa0;
// The raw read below stays inside the buffer statx fills.
static_assert(sizeof(struct statx) >= kSubvolumeOffset + sizeof(uint64_t),
              "statx's buffer holds the subvolume");

}  // namespace

int statusOf(int folder, const char* path, int flags, FileStatus& out) {
    struct statx sx {};
    // Without AT_EMPTY_PATH the kernel refuses an empty name instead of describing `folder`
    // itself.
    flags |= path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (::statx(folder, path, flags,
                STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID_UNIQUE | STATX_SUBVOL, &sx) != 0) {
        // `out` is left untouched on failure.
        return errno;
    }
    struct stat& st = out.status;
    // Zeroed first so the fields statx does not carry stay 0.
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    out.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    out.birth = {sx.stx_btime.tv_sec, static_cast<long>(sx.stx_btime.tv_nsec)};
    // Reset so a reused `out` keeps no subvolume or mount id from an earlier file.
    out.identity = {};
    if ((sx.stx_mask & STATX_SUBVOL) != 0) {
        out.identity.hasSubvolume = true;
        // A raw copy by offset is used because older headers lack the stx_subvol field.
        std::memcpy(&out.identity.subvolume, reinterpret_cast<const char*>(&sx) + kSubvolumeOffset,
                    sizeof out.identity.subvolume);
    }
    // An older kernel answers with the mount's reusable id instead, flagged STATX_MNT_ID.
    if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
        // Only with this bit set is stx_mnt_id the never-reused id; otherwise mountId stays 0.
        out.identity.mountId = sx.stx_mnt_id;
    }
    return 0;
}
