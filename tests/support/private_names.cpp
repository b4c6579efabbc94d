#include "tests/support/private_names.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "shared/file_utils.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

// The private files; they live as long as the process, like the mounts that show them.
TempDir* gNameDirectory = nullptr;

// The system's hosts file as it was before this process mounted its own over it.
const std::string& systemHostsText() {
    // Read on the first call only and cached from then on.
    static const std::string text = readWholeFile("/etc/hosts");
    return text;
}

// Replaces the file's content without replacing the file: the bind mount shows this inode.
bool rewriteInPlace(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = FSUtils::writeAll(fd, content) == 0;
    // The close result counts as well, so an error reported only at close still gives false.
    return ::close(fd) == 0 && written;
}

std::string hostsFileText(const std::vector<std::string>& names) {
    std::string text = systemHostsText();
    // Makes the appended entries start on a line of their own.
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    for (const std::string& name : names) {
        text += "127.0.0.1 " + name + "\n";
    }
    return text;
}

std::string filesOnlyNsswitchText() {
    std::istringstream system(readWholeFile("/etc/nsswitch.conf"));
    std::string text;
    std::string line;
    while (std::getline(system, line)) {
        // Drops every line starting with "hosts:", such as "hosts: files dns", and appends a
        // single "hosts: files" at the end.
        if (line.rfind("hosts:", 0) != 0) {
            text += line + "\n";
        }
    }
    return text + "hosts: files\n";
}

}  // namespace

bool writePrivateNameFiles(const fs::path& etcDirectory, const std::vector<std::string>& names) {
    writeWholeFile(etcDirectory / "hosts", hostsFileText(names));
    writeWholeFile(etcDirectory / "nsswitch.conf", filesOnlyNsswitchText());
    // Success is judged by reading the hosts file back and comparing it with the expected text.
    return readWholeFile(etcDirectory / "hosts") == hostsFileText(names);
}

bool enterPrivateNames(const std::vector<std::string>& names, std::string& why) {
    if (::geteuid() != 0) {
        why = "a private mount namespace needs root";
        return false;
    }
    // Fills the cache while /etc/hosts is still the system's file; a first read after the bind
    // mount would take the private copy as the base.
    systemHostsText();
    if (gNameDirectory == nullptr) {
        // Created once and never deleted, so its files outlive every call, as the mounts need.
        gNameDirectory = new TempDir;
    }
    const fs::path hosts = gNameDirectory->path() / "hosts";
    const fs::path nsswitch = gNameDirectory->path() / "nsswitch.conf";
    if (!writePrivateNameFiles(gNameDirectory->path(), names)) {
        why = "cannot write the private hosts file";
        return false;
    }
    const auto failed = [&why](const char* what) {
        why = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        return failed("unshare(CLONE_NEWNS)");
    }
    // Marks every mount private recursively, so the bind mounts below do not propagate out of this
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private");
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return failed("bind-mounting /etc/hosts");
    }
    // nsswitch.conf is mounted only where the system has one, since a bind mount needs an existing
    // target.
    if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        return failed("bind-mounting /etc/nsswitch.conf");
    }
    return true;
}

bool setPrivateNames(const std::vector<std::string>& names) {
    // False before enterPrivateNames has made the folder.
    return gNameDirectory != nullptr &&
           rewriteInPlace(gNameDirectory->path() / "hosts", hostsFileText(names));
}

}  // namespace TestSupport
