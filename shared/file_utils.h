#pragma once

// File helpers used across the agent and by ombrel-dpi. They keep no state and never log; failures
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
#include "shared/scoped_fd.h"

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
// directory, 95 not a regular file, which is never opened), -1 "invalid readPos" when readPos is
// not below the size. On failure the output is untouched.
Result readFile(std::string_view path, size_t maxBytes, std::string& out);
Result readFile(std::string_view path, size_t maxBytes, size_t readPos, std::string& out);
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

// Replaces `path` with a file holding exactly `bytes` and permission bits `mode`: the bytes go to
// a new file beside it, ".<name>.tmp-XXXXXX" (created 0600, so nobody else can open it while it is
// written), which is synced, given `mode` and renamed over `path`; the directory is synced after
// the rename. A reader sees the old file or the whole new one; after a crash the file is one or the
// other, and at worst the temporary file is left (removeReplaceLeftovers). On failure nothing of
// the temporary file is left and `path` is untouched.
struct ReplaceFileOutcome {
    enum Step { kDone, kCreate, kWrite, kRename };
    Step failedStep = kDone;  // the step that failed, kDone on success
    int error = 0;            // its system error number
    size_t written = 0;       // bytes that reached the temporary file
    std::string temporaryPath;

    [[nodiscard]] bool ok() const { return failedStep == kDone; }
};
[[nodiscard]] ReplaceFileOutcome replaceFile(const std::string& path, std::string_view bytes,
                                             mode_t mode);
// The same for the file `name` in the folder held open by `directoryFd` (`directory` is its path,
// for the outcome's temporaryPath): every step goes through the descriptor, so a folder swapped
// for a link after it was opened is never written through.
[[nodiscard]] ReplaceFileOutcome replaceFileAt(int directoryFd, const std::string& directory,
                                               const std::string& name, std::string_view bytes,
                                               mode_t mode);

// Whether `name` is a temporary name of replaceFile: ".", a name, ".tmp-", six letters or digits.
[[nodiscard]] bool isReplaceTemporaryName(std::string_view name);

// Removes the temporaries that replaceFile left in the folder held open by `directoryFd` when the
// process died between creating and renaming them: regular files with a temporary name owned by
// this process's user; links and other users' files are left alone. The names removed are added
// to `removed` when given; returns their number.
size_t removeReplaceLeftovers(int directoryFd, std::vector<std::string>* removed = nullptr);

// The bits a folder the agent makes for itself may have: `bits` without write for group and
// others and without the set-id and sticky bits, whatever they were copied from.
[[nodiscard]] std::filesystem::perms privateDirectoryBits(std::filesystem::perms bits);

enum class DirectoryStep { kDone, kCreate, kPermissions };

// What making a folder of the agent's own found and did.
struct PrivateDirectoryReport {
    // kCreate: nothing usable is there; kPermissions: the folder is there with other bits.
    DirectoryStep failedStep = DirectoryStep::kDone;
    bool bitsChanged = false;  // the folder's bits were replaced
    // Entries found where a folder of the agent's own belongs (a link, or anything of another
    // user), each as "<path> -> <name it was moved to>".
    std::vector<std::string> movedAside;
};

// Opens `directory` as a folder of the agent's own and hands its descriptor (close-on-exec) to
// `out`. Every part below `anchor` (the installation root, trusted as it is) is opened from its
// parent's descriptor without following links and must be a folder owned by this process's user:
// a link, or anything of another user, in its place is moved aside (renamed beside it to
// ".<name>.moved-XXXXXX", never followed and never given a mode) and a new folder is made; a file
// of this process's user in its place is refused (ENOTDIR), a mistake to report, not an attack.
// Missing parts are created without write for group or others, and parts that others may write lose
// that write; `directory` itself gets privateDirectoryBits(bits) through its descriptor, also when
// an earlier run left other bits. When `directory` does not lie below `anchor`, its parent (created
// with its missing parents when absent) is the anchor.
[[nodiscard]] Result openPrivateDirectory(const std::filesystem::path& anchor,
                                          const std::filesystem::path& directory,
                                          std::filesystem::perms bits, Agent::ScopedFd& out,
                                          PrivateDirectoryReport& report);

// openPrivateDirectory without keeping the descriptor.
[[nodiscard]] Result makePrivateDirectory(const std::filesystem::path& anchor,
                                          const std::filesystem::path& directory,
                                          std::filesystem::perms bits,
                                          PrivateDirectoryReport& report);
// The same anchored at the folder's parent; `failedStep`, when given, tells which step failed.
[[nodiscard]] Result makePrivateDirectory(const std::filesystem::path& directory,
                                          std::filesystem::perms bits,
                                          DirectoryStep* failedStep = nullptr);

// Opens `directory`, below `anchor`, when every part of it below the anchor is a folder (not a
// link) of this process's user; -1 otherwise, or when it does not lie below the anchor. Nothing
// is created or moved.
[[nodiscard]] int openOwnDirectoryIfPresent(const std::filesystem::path& anchor,
                                            const std::filesystem::path& directory);

// Opens the regular file `name` of the folder held by `directoryFd` for appending, creating it
// with `mode` when missing, without following a link. A link, anything of another user, or a file
// with a second hard link in its place is moved aside (as above, noted in `movedAside`) and a new
// file is made; anything else of this process's user that is not a regular file is refused
// (EISDIR for a folder). The file opened gets `mode` through its descriptor. Returns the
// descriptor (close-on-exec) or -1 with `error` set.
int openPrivateFile(int directoryFd, const std::string& name, mode_t mode, int& error,
                    std::vector<std::string>* movedAside = nullptr);

// Sets `mode` on the regular file `name` of the folder held by `directoryFd` when it is this
// process's user's and its bits differ; a link or anything else is left alone. True when changed.
bool restrictOwnFile(int directoryFd, const std::string& name, mode_t mode);

// Takes group and other bits (and set-id and sticky bits) from every regular file directly in
// the folder held open by `directoryFd` that has any: files written by an older run before they
// were kept private. Returns the number of files changed; files that cannot be changed are left as
// they are. Through the descriptor, so a folder swapped for a link after it was opened is never
// gone through.
size_t restrictFilesToOwner(int directoryFd);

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
