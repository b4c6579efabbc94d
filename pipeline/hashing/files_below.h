#pragma once

#include <cstdint>
#include <vector>

namespace ExecutableProof {

// A file whose bytes a file system's file shows without being that file: a loop device's backing
// file, or the layer's file that holds the bytes of an overlay's file whose metadata alone was
// copied up. A write to it changes what the file above holds with no change to that file's own
// status, so the file above is known unchanged only while this one shows the same change time
// (which every write moves and no user can set back).
struct FileBelow {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changeSeconds = 0;
    int64_t changeNanoseconds = 0;

    bool operator==(const FileBelow& other) const {
        return device == other.device && inode == other.inode &&
               changeSeconds == other.changeSeconds &&
               changeNanoseconds == other.changeNanoseconds;
    }
};

// In the order a query of the mount table gives them.
using FilesBelow = std::vector<FileBelow>;

}  // namespace ExecutableProof
