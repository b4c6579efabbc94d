#include "core/exec/program_path.h"

#include <limits.h>
#include <stdlib.h>

namespace Agent {

std::string resolveProgramPath(std::string_view word, std::string_view cwd) {
    if (word.empty() || word.find('/') == std::string_view::npos ||
        word.find('\0') != std::string_view::npos) {
        return {};
    }
    std::string path;
    if (word[0] != '/') {
        if (cwd.empty() || cwd[0] != '/') {
            return {};
        }
        path.assign(cwd);
        path.push_back('/');
    }
    path.append(word);
    if (path.size() >= PATH_MAX) {
        return {};
    }
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace Agent
