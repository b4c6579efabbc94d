// A file system for tests whose lookups do not answer: "sleepy_lookup_fs <mount point> <seconds>"
// mounts an empty folder, open to every user (allow_other), in which looking up any name sleeps
// <seconds> before it answers that the name does not exist. It serves one request at a time and
// runs until it is killed. Stands for a hung network mount or a user's FUSE server that holds its
// replies.

#define FUSE_USE_VERSION 34

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

unsigned sleepSeconds = 0;

void lookup(fuse_req_t request, fuse_ino_t, const char*) {
    unsigned left = sleepSeconds;
    while (left > 0) {
        left = ::sleep(left);
    }
    fuse_reply_err(request, ENOENT);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    if (inode != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    struct stat status {};
    status.st_ino = inode;
    status.st_mode = S_IFDIR | 0755;
    status.st_nlink = 2;
    fuse_reply_attr(request, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    sleepSeconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    char program[] = "sleepy_lookup_fs";
    char option[] = "-o";
    char allowOther[] = "allow_other";
    char* options[] = {program, option, allowOther, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, options);
    fuse_lowlevel_ops operations{};
    operations.lookup = lookup;
    operations.getattr = getattr;
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr || fuse_session_mount(session, argv[1]) != 0) {
        return 1;
    }
    const int result = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return result == 0 ? 0 : 1;
}
