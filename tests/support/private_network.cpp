#include "tests/support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "shared/file_utils.h"
#include "tests/support/dns_message.h"
#include "tests/support/scoped_socket.h"

namespace TestSupport {

namespace {

bool waitReadable(int fd, int timeoutMs = 5000) {
    pollfd watched{fd, POLLIN, 0};
    // True only when the descriptor became readable within the timeout; a timeout (0) or an error
    // (-1) gives false.
    return ::poll(&watched, 1, timeoutMs) == 1;
}

std::string receive(int fd) {
    if (!waitReadable(fd)) {
        return "";
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A single recv of at most 4096 bytes; a timeout, an error or a closed peer all give an empty
    // string.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The query's identifier; the answer carries it back.
uint16_t queryId(const std::string& query) {
    // The first two bytes, big-endian: bytes 0x12 0x34 give 0x1234. A message shorter than two
    // bytes gives 0.
    return query.size() < 2 ? 0
                            : static_cast<uint16_t>((static_cast<uint8_t>(query[0]) << 8) |
                                                    static_cast<uint8_t>(query[1]));
}

std::string query(const std::string& name) {
    // A one-question query with the fixed identifier 0x4242.
    return dnsHeader(kDnsQueryFlags, 1, 0, 0x4242) + dnsQuestion(dnsName(name));
}

std::string overUdp(const std::string& name, const std::vector<std::string>& addresses,
                    uint16_t port) {
    ScopedFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ScopedFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Any 127.x.x.x address is reachable on lo, so the server binds here without extra setup.
    sockaddr_in serverAddress = ipv4Address("127.0.0.53", port);
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) !=
            0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&serverAddress),
                  sizeof serverAddress) != 0) {
        return "";
    }
    const std::string asked = query(name);
    if (::send(client.get(), asked.data(), asked.size(), 0) < 0 || !waitReadable(server.get())) {
        return "";
    }
    char buffer[4096];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = ::recvfrom(server.get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n <= 0) {
        return "";
    }
    // The answer echoes the identifier the server actually received and goes back to the client
    // address that recvfrom reported.
    const std::string answer =
        dnsResponse(name, addresses, queryId(std::string(buffer, static_cast<size_t>(n))));
    ::sendto(server.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
             fromSize);
    return receive(client.get());
}

std::string overTcp(const std::string& name, const std::vector<std::string>& addresses,
                    uint16_t port) {
    ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ScopedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in serverAddress = ipv4Address("127.0.0.53", port);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) !=
            0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&serverAddress),
                  sizeof serverAddress) != 0) {
        return "";
    }
    ScopedFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string asked = query(name);
    // Over TCP each DNS message is prefixed with its length as two big-endian bytes; a 30-byte
    // query goes out as 00 1E followed by the query.
    const std::string framed = be16(static_cast<uint16_t>(asked.size())) + asked;
    if (FSUtils::writeAll(client.get(), framed) != 0) {
        return "";
    }
    const std::string received = receive(server.get());
    if (received.size() < 2) {
        return "";
    }
    // substr(2) skips the length prefix so queryId reads the identifier itself.
    const std::string answer = dnsResponse(name, addresses, queryId(received.substr(2)));
    if (FSUtils::writeAll(server.get(), be16(static_cast<uint16_t>(answer.size())) + answer) != 0) {
        return "";
    }
    const std::string reply = receive(client.get());
    // Returns the answer without its length prefix, or an empty string when fewer than two bytes
    // came.
    return reply.size() < 2 ? std::string() : reply.substr(2);
}

}  // namespace

bool enterNewNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    // Copies "lo" together with its terminating NUL, three bytes.
    std::memcpy(request.ifr_name, "lo", 3);
    // Reads the current flags first, so setting IFF_UP keeps the others; lo starts down in a new
    // namespace.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool runInNetworkOf(pid_t pid, const std::function<void()>& body) {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    bool joined = false;
    // The namespace is joined on a separate thread because setns changes only the calling thread,
    // so the caller keeps its own network.
    std::thread worker([&] {
        ScopedFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // body runs only when both the open and the setns succeeded; the result reports whether
        // they did.
        joined = ns.get() >= 0 && ::setns(ns.get(), CLONE_NEWNET) == 0;
        if (joined) {
            body();
        }
    });
    worker.join();
    return joined;
}

bool runInNewNetwork(const std::function<void()>& body) {
    bool made = false;
    std::thread worker([&] {
        // unshare on this thread alone, so the new namespace ends with the thread once body
        // returns and the caller is untouched.
        made = ::unshare(CLONE_NEWNET) == 0;
        if (made) {
            body();
        }
    });
    worker.join();
    return made;
}

std::string askLoopbackDns(const std::string& name, const std::vector<std::string>& addresses,
                           bool tcp, uint16_t serverPort) {
    return tcp ? overTcp(name, addresses, serverPort) : overUdp(name, addresses, serverPort);
}

}  // namespace TestSupport
