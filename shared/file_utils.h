#pragma once

// Reading files, and the plain file helpers (writing all bytes, modes, existence, links, listings)
// used across the agent and by ombrel-dpi. They keep no state and never log; failures
// come back as a Result whose code is -1 for a failure found by the helper itself, or the system's
// error number (with the system's text) for a failed file-system call, unless stated otherwise.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace FSUtils {

// One entry of a directory listing.
struct DirEntry {
    bool isDirectory = false;  // the listing itself typed the entry as a directory
    std::string path;          // the directory as given, "/", the name
    std::string name;
};

// Consumer of a file's bytes, fed chunk by chunk in one pass by processFileChunks.
class FileChunkProcessor {
public:
    // The bytes are valid only during the call.
    virtual void update(const uint8_t* data, size_t length) = 0;
    // `total` is the number of bytes passed to update; `truncated` is set when the reader stopped
    // at its limit before the end of the file.
    virtual void finish(uint64_t total, bool truncated) = 0;
    virtual ~FileChunkProcessor() = default;
};

using FileChunkProcessors = std::vector<std::shared_ptr<FileChunkProcessor>>;

// Opens a regular file for reading without blocking on, or reading from, anything else. A FIFO or
// device node is refused before it is opened (opening one can block or have side effects); one
// swapped in after that check is refused by the type of the open descriptor. Returns the
// descriptor (close-on-exec, non-blocking; the caller closes it) with `status` from fstat on it,
// or -1 with `error` set to the system error number (EISDIR for a directory, EOPNOTSUPP for any
// other file that is not regular).
int openRegularFile(std::string_view path, struct stat& status, int& error);

// Reads at most `maxBytes` of a regular file from `readPos` on; the output then holds exactly the
// bytes read. A file that reports size 0 (the /proc pseudo-files) counts as `maxBytes` long.
// Codes: system error number when the path cannot be examined, opened or read (2 missing, 21 a
// directory, 95 not a regular file, which is never opened; 13 for a regular file without read
// permission, which is not taken for an empty one), -1 "invalid readPos" when readPos is not below
// the size. On failure the output is untouched.
Result readFile(std::string_view path, size_t maxBytes, std::string& out);
Result readFile(std::string_view path, size_t maxBytes, size_t readPos, std::string& out);
// The fields of /proc/<pid>/stat that follow the command name, from the state (field 3) on, in
// `out`: the name may hold anything, spaces and ')' included, so the fields start after the last
// ')'. False when the process does not run or the line is cut short.
bool readProcessStatFields(int64_t pid, std::string& out);
Result readFileRange(std::string_view path, size_t maxBytes, std::vector<uint8_t>& out);
Result readFileRange(std::string_view path, size_t maxBytes, size_t readPos,
                     std::vector<uint8_t>& out);

// Writes all of `bytes` at the descriptor's position, going on after interrupted and partial
// writes. Returns 0, or the system error number of the failed write (ENOSPC for a write that wrote
// nothing); `written`, when given, receives the number of bytes written either way.
int writeAll(int fd, std::string_view bytes, size_t* written = nullptr);

// Adds the key=value lines of a file to `out` (later lines win). Lines starting with '#', and
// lines with an empty key or value, are skipped; no white space is removed. Fails as readFile, or
// with -1 and an empty message when the file holds no line at all.
Result readKeyValueFile(std::string_view path, size_t maxBytes,
                        std::map<std::string, std::string>& out);

// Streams a regular file through every processor in list order, `chunkSize` bytes at a time, then
// calls finish on each. With maxTotal > 0 the reading stops once more than maxTotal bytes have
// been passed on (the last chunk is passed whole) and finish gets truncated = true.
// Codes: -1 when the path cannot be opened or is not a regular file (no processor is called),
// 1 on a read error (no finish is called).
Result processFileChunks(std::string_view path, const FileChunkProcessors& processors,
                         size_t chunkSize, size_t maxTotal);
// The same on an open descriptor, read from its current offset; the descriptor stays open.
// Code 1 on a read error (no finish is called).
Result processFileChunks(int fd, const FileChunkProcessors& processors, size_t chunkSize,
                         size_t maxTotal);

// The low twelve mode bits of a file (links followed). 2 with the path as message when missing.
Result getPermissions(const std::filesystem::path& path, std::filesystem::perms& out);
// Replaces the low twelve mode bits (of a link's target). 2 with the path as message when missing.
Result setPermissions(const std::filesystem::path& path, std::filesystem::perms bits);
// Sets mode 0644 when any of the twelve bits differs from it; a symbolic link is refused (ELOOP)
// and neither it nor its target is changed. 2 with the path as message when missing.
Result ensureMode0644(const std::string& path);

// Whether something exists at `path` (links followed). A path whose status cannot be read counts
// as absent.
[[nodiscard]] bool pathExists(const std::string& path);
// Whether anything is at `path` itself, a dangling link included (links not followed).
[[nodiscard]] bool pathOrLinkExists(const std::string& path);

// The stored target of a symbolic link, unresolved. 2 (empty message) when the path or the link's
// target is missing, 22 (empty message) when the path is not a symbolic link. The target is
// emptied when the link cannot be read.
Result readSymlink(std::string_view path, std::string& target);

// Reads up to `length` bytes at `offset` of an open descriptor, retrying short and interrupted
// reads; the count read (fewer only at the end of the file) or -1 with errno set.
ssize_t readFileAt(int fd, void* buffer, size_t length, uint64_t offset);

// Entries of a directory other than "." and "..", unsorted. filter: 0 entries not typed as a
// directory, 1 directories, 2 all (other values keep nothing). Returns false, with the list empty,
// when the directory cannot be opened or read.
enum ListFilter : int32_t { kListFiles = 0, kListDirectories = 1, kListAll = 2 };
[[nodiscard]] bool listDirectory(std::string_view directory, int32_t filter,
                                 std::vector<DirEntry>& entries);

}  // namespace FSUtils
