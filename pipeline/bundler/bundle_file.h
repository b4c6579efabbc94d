#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/non_copyable.h"
#include "shared/result.h"
#include "shared/scoped_fd.h"

// One bundle file on disk while it is written: created under its open name (".dat_"), appended
// to, given its prefix at offset 0, then either published under its final name or removed.
//
// Names carry the creation time in milliseconds. No two bundles get the same name: a stamp is
// never handed out twice in the process, a name that exists already is skipped, and publishing
// never replaces an existing file.
class BundleFile : NonCopyable {
public:
    BundleFile() = default;

    // The open name for a creation time: "/AT", the seconds, the milliseconds in three digits,
    // ".dat_".
    static std::string openName(int64_t seconds, int64_t milliseconds);

    // Creates a new, empty bundle file in `directory` for the time `epochMs` (milliseconds since
    // the epoch), or for the next free millisecond. On failure nothing is open and the result
    // carries the system error number and the path tried. The file is locked while it is open,
    // so that nothing takes it for one left unfinished by an earlier writer.
    Result create(const std::string& directory, int64_t epochMs);
    // Creates a new, empty file at exactly `path` (in `directory`), which must not exist yet.
    Result createAt(const std::string& directory, const std::string& path);

    // Whether a live writer holds the file at `path` open.
    static bool isBeingWritten(const std::string& path);

    bool isOpen() const { return fd_.valid(); }
    const std::string& path() const { return path_; }

    // Appends all bytes; the system error number on failure.
    Result append(const void* data, std::size_t length);
    // Overwrites bytes at the start of the file.
    Result overwriteStart(const void* data, std::size_t length);
    // Closes the descriptor; a failed close means the content may not have reached the disk.
    Result close();

    // Deletes the file (closing it first when needed).
    Result remove();

    // Moves the closed file to its final name for `itemCount` items without replacing another
    // file: when that name is taken, the next free millisecond stamp is used. Fills `finalPath`.
    Result publish(uint64_t itemCount, std::string& finalPath);

private:
    // Writes all bytes at `offset`, or at the file position when `offset` is negative.
    Result writeAll(const void* data, std::size_t length, off_t offset);

    Agent::ScopedFd fd_;
    std::string directory_;
    std::string path_;
};
