#pragma once

// Which executable file a command's program word leads to. Asks the file system; stateless, any
// thread.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Agent {

// The path that the program word `word` names: an absolute path as it stands, a relative one
// joined to the folder `cwd` (when that is absolute). Empty for a bare name (the program comes
// from a search path that the caller does not know), a relative path without a folder, a word
// holding a NUL byte, or a path too long to be looked up. Asks nothing of the file system.
std::string programWordPath(std::string_view word, std::string_view cwd);

// Writes the path of the file that the absolute `path` leads to, its links resolved, into `out`
// (NUL-terminated) and returns its length; -1 when it leads to no file or the result does not fit
// in `size` bytes. The kernel follows the links (one open without access to the file, then its
// name read back), so a path through many long links costs no walk in user space. Makes only
// async-signal-safe calls and allocates nothing, so a forked child of a threaded process may call
// it.
ssize_t resolvePathInto(const char* path, char* out, size_t size);

// Whether nobody but root can change where the absolute `path` leads, nor whether it leads
// anywhere: each folder the lookup passes through (those that links lead into included) is owned
// by root and writable by nobody else, each link on the way is root's, and the file at the end is
// root's and writable by nobody else. A path that leads nowhere for lack of an entry in such a
// folder counts too. Each step is checked with lstat before it is taken, so the walk never follows
// a link kept in a folder another user controls; a folder of a FUSE mount (whose server says what
// owns it) or of /proc (whose links do not lead where their text says) is not trusted, nor is a
// walk past 40 links or a text longer than PATH_MAX. Makes only async-signal-safe calls and
// allocates nothing, as resolvePathInto.
bool onlyRootCanRepoint(const char* path);

// The file that the program word `word` leads to (see programWordPath), its links resolved; empty
// when it cannot be told. Looks on the caller's thread: a file system that never answers holds
// the caller (see ProgramLookup for a bounded wait).
std::string resolveProgramPath(std::string_view word, std::string_view cwd);

}  // namespace Agent
