// A read-only mirror of a folder: "mirror_fs <folder> <mount point> <log>" shows the regular files
// of <folder> (no subfolders) as root's, mode 0755, to every user (allow_other,
// default_permissions), each read served from the folder's file as it is at that moment, as a
// root-run FUSE server of another's files does. Every open is appended to <log> as a line
// "<name>", so that a test knows when a file was opened. Runs until it is unmounted or killed.

#define FUSE_USE_VERSION 34

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string folder;
int logFd = -1;

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
    if (std::strcmp(path, "/") == 0) {
        std::memset(status, 0, sizeof *status);
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (::lstat((folder + path).c_str(), status) != 0) {
        return -errno;
    }
    if (!S_ISREG(status->st_mode)) {
        return -ENOENT;
    }
    status->st_uid = 0;
    status->st_gid = 0;
    status->st_mode = S_IFREG | 0755;
    return 0;
}

int openFile(const char* path, fuse_file_info* info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    const int fd = ::open((folder + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    info->fh = static_cast<uint64_t>(fd);
    const std::string line = std::string(path + 1) + "\n";
    (void)!::write(logFd, line.data(), line.size());
    return 0;
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const ssize_t n = ::pread(static_cast<int>(info->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int releaseFile(const char*, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    folder = argv[1];
    logFd = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logFd < 0) {
        return 1;
    }
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.open = openFile;
    operations.read = readFile;
    operations.release = releaseFile;
    char program[] = "mirror_fs";
    char foreground[] = "-f";
    char option[] = "-o";
    char options[] = "allow_other,default_permissions,ro,fsname=mirror";
    char* args[] = {program, foreground, option, options, argv[2], nullptr};
    return fuse_main(5, args, &operations, nullptr);
}
