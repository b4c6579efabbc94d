#pragma once

// An overlay mounted through the new mount API (fsopen, fsconfig, fsmount, move_mount), as
// container runtimes mount theirs on newer kernels: one fsconfig string per option, so that each
// layer comes as a lowerdir+ or datadir+ of its own and the mount table lists it so.

#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// Mounts an overlay on `target` with `options` (key and value, in order; an empty value sets a
// flag; a lowerdir+ or datadir+ longer than fsconfig's strings goes as an open folder, which the
// kernel takes from Linux 6.13 on): "" when mounted, else why not, starting with "unsupported: "
// where the kernel knows no such call or no such key (lowerdir+ and datadir+ came with Linux 6.8).
std::string mountOverlayByLayers(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace TestSupport
