// Three ways to reach a file's bytes that a path does not show:
//   send-fd SOCKET FILE        FILE opened for reading here and its descriptor sent (SCM_RIGHTS)
//                              to whoever listens on the unix socket SOCKET (tried for 10 s)
//   exec-received SOCKET ARGS  listens on SOCKET, receives one descriptor and runs it with
//                              execveat(fd, "", AT_EMPTY_PATH), with ARGS (argv[0] first)
//   map-write FILE OFFSET TEXT TEXT written at OFFSET of FILE through a shared writable mapping,
//                              with no write call, then the mapping dropped
// Exits 0 when every step succeeded (exec-received does not return then).

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

bool socketAddress(const char* path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return false;
    }
    std::strcpy(address.sun_path, path);
    return true;
}

// A message of one byte with room for one descriptor, for sendmsg or recvmsg. Made in place: the
// message points into itself.
struct RightsMessage {
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    explicit RightsMessage(char content) : byte(content) {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    RightsMessage(const RightsMessage&) = delete;
    RightsMessage& operator=(const RightsMessage&) = delete;
};

int sendDescriptor(const char* socketPath, const char* file) {
    sockaddr_un address;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !socketAddress(socketPath, address)) {
        return 3;
    }
    int peer = -1;
    // The receiver may not listen yet: tried every 10 ms for 10 s.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peer >= 0 &&
            ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        ::close(peer);
        peer = -1;
        struct timespec pause {
            0, 10'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
    if (peer < 0) {
        return 4;
    }
    RightsMessage sent('f');
    msghdr& message = sent.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(peer, &message, 0) == 1 ? 0 : 5;
}

int executeReceived(const char* socketPath, char** args) {
    sockaddr_un address;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || !socketAddress(socketPath, address) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        return 3;
    }
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 20'000) != 1) {
        return 4;
    }
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    RightsMessage received(0);
    msghdr& message = received.message;
    if (peer < 0 || ::recvmsg(peer, &message, MSG_CMSG_CLOEXEC) != 1) {
        return 5;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return 6;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    ::close(peer);
    ::close(listener);
    ::unlink(socketPath);
    ::syscall(SYS_execveat, fd, "", args, environ, AT_EMPTY_PATH);
    return 7;
}

int writeThroughMapping(const char* file, off_t offset, const char* text) {
    const size_t length = std::strlen(text);
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || offset < 0 ||
        static_cast<off_t>(offset + length) > status.st_size) {
        return 3;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        return 4;
    }
    std::memcpy(static_cast<char*>(map) + offset, text, length);
    return ::munmap(map, static_cast<size_t>(status.st_size)) == 0 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "send-fd") == 0) {
        return sendDescriptor(argv[2], argv[3]);
    }
    if (argc > 3 && std::strcmp(argv[1], "exec-received") == 0) {
        return executeReceived(argv[2], argv + 3);
    }
    if (argc == 5 && std::strcmp(argv[1], "map-write") == 0) {
        return writeThroughMapping(argv[2], std::strtoll(argv[3], nullptr, 10), argv[4]);
    }
    return 2;
}
