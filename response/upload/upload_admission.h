#pragma once

#include <cstdint>
#include <string_view>

#include "shared/result.h"

// Which fetch orders the upload worker takes on at all, and which it can serve in passing.
//
// The path names what is uploaded: a path whose last component is a symbolic link is refused, so
// that the service receives the file it named and not whatever the link points at now (a link
// planted in a shared folder could name a device, a FIFO or a 20 GiB sparse file). Links in the
// folders above the last component are followed, as every path lookup follows them (/lib is one
// on most hosts).

// The largest file the worker uploads unless the configuration says otherwise: hashing and
// sending it holds the one worker for seconds, not minutes.
constexpr uint64_t kDefaultMaxUploadBytes = uint64_t{1} << 30;

// 0 when `path` is absolute and names, without following a link in its last component, a regular
// file of at most `maxBytes` bytes; -1 with the reason otherwise. Reads the file's status only.
[[nodiscard]] Result admitUpload(std::string_view path, uint64_t maxBytes);
// Refuses a file of `size` bytes over `maxBytes`, saying both.
[[nodiscard]] Result admitUploadSize(uint64_t size, uint64_t maxBytes);

// Whether the order for `path` ends after a few short exchanges: it is refused by admitUpload, or
// its file fits the `quickBytes` of one part.
[[nodiscard]] bool isQuickUpload(std::string_view path, uint64_t maxBytes, uint64_t quickBytes);
