/*
 * Visits the three folders the agent writes by replacement, each opened as a descriptor of its
 * own. In each it clears the replacement temporaries, and in the configuration folder also the
 * pending configuration file. It gathers the full paths removed.
 */
#include "app/leftover_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths/agent_paths.h"
#include "shared/private_files.h"
#include "shared/replace_file.h"
#include "shared/scoped_fd.h"

namespace Agent {

std::vector<std::string> removeLeftoverTemporaries(const AgentPaths& paths) {
    namespace fs = std::filesystem;
    const fs::path root = paths.installRootPath();
    const fs::path configFile = paths.configFile();
    // The configuration folder is taken to be whatever folder holds the configuration file.
    const fs::path etc = configFile.parent_path();
    const fs::path pendingConfig = fs::path(paths.pendingConfigFile()).filename();
    const fs::path folders[] = {etc, paths.statusDir(), fs::path(paths.varDir()) / "isolation"};

    std::vector<std::string> removed;
    for (const fs::path& folder : folders) {
        const ScopedFd folderFd(FSUtils::openOwnDirectoryIfPresent(root, folder));
        if (!folderFd) {
            continue;  // missing, a link, or not the agent's: nothing of its own to tidy there
        }
        std::vector<std::string> names;
        (void)FSUtils::removeReplaceLeftovers(folderFd.get(), &names);
        if (folder == etc) {
            struct stat st {};
            // fstatat relative to the folder descriptor, with AT_SYMLINK_NOFOLLOW, describes the
            // entry itself. A link bearing the pending name is not a regular file and stays, as
            // does a file of another user.
            if (::fstatat(folderFd.get(), pendingConfig.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                ::unlinkat(folderFd.get(), pendingConfig.c_str(), 0) == 0) {
                names.push_back(pendingConfig.string());
            }
        }
        for (const std::string& name : names) {
            removed.push_back((folder / name).string());
        }
    }
    return removed;
}

}  // namespace Agent
