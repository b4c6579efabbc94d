// Passes an open file between processes over a unix socket and runs it from the descriptor:
//   fd_runner send SOCKET FILE          opens FILE for reading and hands the descriptor to the
//                                       process that listens at SOCKET (connecting again for up to
//                                       10 s while none does yet)
//   fd_runner run SOCKET ARGV0 ARGS...  listens at SOCKET, takes one descriptor and executes it
//                                       with execveat(fd, "", AT_EMPTY_PATH), ARGV0 and ARGS as
//                                       its arguments
// Exit statuses: 2 usage, 3 socket, 4 open, 5 pass, 6 exec.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

extern char** environ;

namespace {

bool addressOf(const char* path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return false;
    }
    std::strcpy(address.sun_path, path);
    return true;
}

int send(const char* socketPath, const char* file) {
    sockaddr_un address{};
    if (!addressOf(socketPath, address)) {
        return 2;
    }
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 4;
    }
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0) {
        return 3;
    }
    bool connected = false;
    for (int tries = 0; tries < 1000 && !connected; ++tries) {
        connected =
            ::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (!connected) {
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (!connected) {
        return 3;
    }
    char byte = 'f';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (::sendmsg(peer, &message, 0) != 1) {
        return 5;
    }
    // Held until the runner has taken it.
    char done = 0;
    return ::read(peer, &done, 1) >= 0 ? 0 : 5;
}

int run(const char* socketPath, char** argv) {
    sockaddr_un address{};
    if (!addressOf(socketPath, address)) {
        return 2;
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        return 3;
    }
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return 3;
    }
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(peer, &message, MSG_CMSG_CLOEXEC) != 1) {
        return 5;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return 5;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    ::unlink(socketPath);
    ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
    return 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
        return send(argv[2], argv[3]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0) {
        return run(argv[2], argv + 3);
    }
    return 2;
}
