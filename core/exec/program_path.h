#pragma once

// Which executable file a command's program word leads to. Asks the file system; stateless, any
// thread.

#include <string>
#include <string_view>

namespace Agent {

// The file that the path `word` leads to, its links resolved: an absolute path as it stands, a
// relative one from the folder `cwd` (when that is absolute). Empty for a bare name (the program
// comes from a search path that the caller does not know), a relative path without a folder, or a
// file that cannot be resolved. Costs one realpath at most.
std::string resolveProgramPath(std::string_view word, std::string_view cwd);

}  // namespace Agent
