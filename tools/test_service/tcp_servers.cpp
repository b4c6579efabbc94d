/*
 * Runs the test service's raw TCP side: a loopback listener whose accept thread starts a detached
 * thread per connection, an HTTP CONNECT proxy that records each request in ServiceState and then
 * relays bytes, and a port that only drains what it receives. serveProxyConnection reads the
 * request with readLine, then picks a status from the forced proxyStatus, the method, the
 * credentials and the dial result. It records the request, answers, and on 200 hands both sockets
 * to relay until either side ends. readLine and writeAll are the blocking line reader and full
 * writer the other parts share.
 */
#include "tools/test_service/tcp_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/text/credential_text.h"
#include "shared/string_utils.h"

namespace TestService {

namespace {

// Cap on the request-line plus header bytes the proxy reads, counted without line ends; once it is
// reached, header reading stops.
constexpr size_t kMaxRequestHeader = 8192;

// Resolves host and port, then tries each returned address in turn until one connects. Returns the
// connected descriptor, or -1 when resolution fails or every address refuses.
int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd >= 0 && ::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Copies bytes from whichever side is readable to the other until a read returns end of stream or
// an error, or a write fails, so either side closing ends both directions. POLLHUP and POLLERR
// count as readable, so a hangup leads to the read that returns 0 and ends the loop.
void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0 || !writeAll(fds[1 - i].fd, std::string(buffer, static_cast<size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace

bool TcpListener::start(uint16_t port, std::function<void(int)> serve, std::string& error) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("listener on port ") + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    // The accept thread captures fd by value and is detached. EINTR and ECONNABORTED are retried;
    // any other accept error ends the thread.
    std::thread([fd = fd_, serve = std::move(serve)] {
        for (;;) {
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            // Each client descriptor goes to its own detached thread, and serve must close it.
            std::thread(serve, client).detach();
        }
    }).detach();
    return true;
}

// Reads one byte per call so nothing beyond the newline is consumed. The proxy depends on this,
// because bytes after its header belong to the tunnel.
bool readLine(int fd, std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // At end of stream or on an error, a partial unterminated line still returns true, and an
        // empty one returns false. A blank CRLF line returns true with an empty line, which
        // callers treat as the end of the header.
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        line.push_back(c);
    }
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which would end the whole process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void serveProxyConnection(int client, ServiceState& state) {
    ProxyRecord record;
    std::string line;
    size_t total = 0;
    if (!readLine(client, record.requestLine)) {
        close(client);
        return;
    }
    total += record.requestLine.size();
    // Stops at the blank line, at end of stream, or once total reaches kMaxRequestHeader. A line
    // without a colon is kept as a name with an empty value.
    while (readLine(client, line) && !line.empty() && total < kMaxRequestHeader) {
        total += line.size();
        const size_t colon = line.find(':');
        record.headers.emplace_back(
            Agent::trim(line.substr(0, colon)),
            colon == std::string::npos ? "" : Agent::trim(line.substr(colon + 1)));
    }

    std::string method;
    std::string authority;
    {
        // For CONNECT host:443 HTTP/1.1, method is CONNECT and authority is host:443. With no
        // space the whole line is the method and authority stays empty.
        const size_t first = record.requestLine.find(' ');
        const size_t second = record.requestLine.find(' ', first + 1);
        method = record.requestLine.substr(0, first);
        if (first != std::string::npos) {
            authority = record.requestLine.substr(first + 1, second - first - 1);
        }
    }
    std::string credentials;
    // Names match case-insensitively, and the last Proxy-Authorization line wins.
    for (const auto& [name, value] : record.headers) {
        if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
            credentials = value;
        }
    }
    const ServiceConfig& config = state.config();
    // Credentials are demanded when either the user or the password is set. The comparison is
    // exact, so user u and password p expect exactly Basic dTpw.
    const bool demanded = !config.proxyUser.empty() || !config.proxyPassword.empty();
    const std::string expected =
        "Basic " + Agent::base64Encode(config.proxyUser + ":" + config.proxyPassword);

    // A non-zero forced status skips the method, credential and dial checks, so no tunnel is
    // opened even when the forced status is 200.
    int status = state.proxyStatus();
    int target = -1;
    if (status == 0) {
        if (method != "CONNECT") {
            status = 405;
        } else if (demanded && credentials != expected) {
            status = 407;
        } else {
            // rfind splits at the last colon, so example.test:443 dials host example.test on port
            // 443; an authority with no colon gets 502.
            const size_t colon = authority.rfind(':');
            target = colon == std::string::npos
                         ? -1
                         : connectTo(authority.substr(0, colon), authority.substr(colon + 1));
            status = target < 0 ? 502 : 200;
        }
    }
    record.status = status;
    // The request is recorded before answering, so the control interface sees it even when the
    // client is already gone.
    state.recordProxy(std::move(record));

    // 405 and any forced status other than 200, 407 or 502 get the reason Refused.
    const std::string reason = status == 200   ? "Connection established"
                               : status == 407 ? "Proxy Authentication Required"
                               : status == 502 ? "Bad Gateway"
                                               : "Refused";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (status == 407) {
        answer += "Proxy-Authenticate: Basic realm=\"ombrel test proxy\"\r\n";
    }
    // A 200 gets no Content-Length because the connection becomes the tunnel; every other answer
    // declares an empty body and asks to close.
    answer += status == 200 ? "\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (writeAll(client, answer) && target >= 0) {
        relay(client, target);
    }
    if (target >= 0) {
        close(target);
    }
    close(client);
}

// Drains and discards whatever the peer sends and never writes, so a client waiting for a reply
// only hits its own deadline. Returns when the peer closes or a read fails.
void serveSilently(int client) {
    char buffer[4096];
    while (read(client, buffer, sizeof buffer) > 0) {
    }
    close(client);
}

}  // namespace TestService
