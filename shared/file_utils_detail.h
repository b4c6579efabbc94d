#pragma once

// What the file helpers of shared/ (file_utils, private_files, replace_file) share among
// themselves: the mode bits they compare, the Result of a failed system call, the names of the
// entries they make beside others, and the walk over a folder held open. Nothing else includes it.

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/result.h"

namespace FSUtils::detail {

inline constexpr mode_t kPermissionMask = 07777;

inline Result systemError(int err) { return Result(err, std::system_category().message(err)); }

// The letters of mkstemp's temporary names.
inline constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kSuffixLength = 6;
// Tries before a run of taken names counts as a failure (someone fills the folder on purpose).
inline constexpr int kNameTries = 100;

inline std::string randomSuffix() {
    std::array<uint8_t, kSuffixLength> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(bytes.size())) {
        // Without the kernel's randomness the names only have to differ: O_EXCL and
        // RENAME_NOREPLACE refuse a name that is taken.
        static std::atomic<uint64_t> counter{0};
        uint64_t mixed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL + counter++ +
                         static_cast<uint64_t>(::time(nullptr));
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(mixed);
            mixed = (mixed >> 8) | (mixed << 56);
        }
    }
    std::string suffix(kSuffixLength, 'X');
    for (size_t i = 0; i < kSuffixLength; ++i) {
        suffix[i] = kNameLetters[bytes[i] % kNameLetters.size()];
    }
    return suffix;
}

// Calls `visit(name)` for every entry of the folder held by `directoryFd`; false when it cannot
// be read.
template <typename Visit>
bool forEachEntry(int directoryFd, Visit visit) {
    const int fd = ::dup(directoryFd);
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        visit(name);
    }
    return true;
}

}  // namespace FSUtils::detail
