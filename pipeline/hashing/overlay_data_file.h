#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "pipeline/hashing/mount_table.h"

// The file that holds the bytes of an overlay's file. With metadata-only copy-up an overlay shows
// one layer's entry (owner, mode, change time) and reads the bytes from another layer's file,
// which may be anyone's and written behind it without any change to what the overlay shows; so
// the proof judges that file, where it can name it, and nothing where it cannot.
namespace ExecutableProof {

// The path of the open file `fd` within its file system, from the root of that file system and
// without a leading '/': its path in the agent's view, less the point of its mount (`mountId`, a
// unique id) and with the folder that mount shows in front. False where the kernel cannot tell
// either, or the path does not lie under the mount's point (a file deleted or out of view).
[[nodiscard]] bool pathInFileSystem(int fd, uint64_t mountId, std::string& relative);

// The status of the file that holds the bytes of the overlay's file at `relative` (as
// pathInFileSystem gives it), whose status as the overlay shows it is `shown`, into `data`:
//   - the entry the overlay shows is the first found at that path from the upper layer down, and
//     must show the very owner, mode, size and times of `shown` (else the overlay took it from
//     elsewhere: a renamed folder, an opaque one);
//   - without the overlay's metacopy mark it is a whole file and holds the bytes itself;
//   - with the mark, the bytes lie in the file its redirect names from a layer's root, looked for
//     in the layers below (the data-only layers last), and followed on while that file is marked
//     too; an entry marked without a redirect, or with one relative to a folder that may itself
//     have been redirected, does not name its file here.
// Every folder on the way within a layer must be one that only root could have changed since
// (root's and writable by nobody else, or sticky with a root-owned entry), and no mount is
// crossed, as the overlay crosses none. False where no such file is named.
[[nodiscard]] bool overlayDataFile(const OverlayStack& stack, const std::string& relative,
                                   const struct stat& shown, struct stat& data);

}  // namespace ExecutableProof
