/*
 * Runs the test service program as a child process wired through two pipes, reads its one-line
 * ready report to learn its ports, and talks to it over a loopback control port. launch does the
 * fork and the handshake, and both the constructor and restart go through it; restart passes the
 * earlier ports back so that clients keep their addresses. The service is stopped by closing the
 * pipe it reads as standard input, and end() waits for it before killing it. error_ holds the
 * failure of the latest launch, and ok() is just its emptiness.
 */
#include "tests/support/test_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/private_names.h"

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

// Finds "key=" and parses the decimal digits after it; a missing key gives port 0. For the line
// "ready https=4431 wss=4432", key "wss" yields 4432.
uint16_t portOf(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    return at == std::string::npos ? 0
                                   : static_cast<uint16_t>(std::strtoul(
                                         line.c_str() + at + key.size() + 1, nullptr, 10));
}

// The built service program; empty when it is not there.
fs::path builtTestService() {
    std::error_code error;
    const fs::path program = testServiceBinary();
    return fs::exists(program, error) ? program : fs::path();
}

}  // namespace

TestService::TestService(std::vector<std::string> args) : args_(std::move(args)) { launch(args_); }

void TestService::launch(std::vector<std::string> args) {
    const fs::path program = builtTestService();
    if (program.empty()) {
        error_ = "the test service program was not built: " + std::string(testServiceBinary());
        return;
    }
    // Only when the caller named no service does each entry of kServiceNames get its own --name
    // pair.
    if (std::find(args.begin(), args.end(), "--name") == args.end()) {
        for (const std::string& name : kServiceNames) {
            args.push_back("--name");
            args.push_back(name);
        }
    }
    // --exit-with-stdin, together with the pipe's write end kept in stdinFd_, ties the service's
    // life to this object.
    std::vector<std::string> argv{program.string(), "--dir", dir_.path().string(),
                                  "--exit-with-stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers = execPointers(argv);

    int input[2];
    int output[2];
    // Both pipes are close-on-exec; the dup2 copies in the child do not carry that flag, so the
    // service keeps only its standard input and output across execv.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    pid_ = ::fork();
    // The child runs only dup2, execv and _exit, exiting with 127 when execv fails; the pointers
    // were built before fork.
    if (pid_ == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The write end is adopted even when fork failed, so stdinFd_ closes it later.
    stdinFd_.reset(input[1]);
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(output[0]);
        return;
    }

    // The ready line, within 10 s.
    std::string line;
    // Each poll waits only for the time left before the deadline, so the whole wait stays within
    // 10 s however the line arrives in pieces.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{output[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        // End of file or a read error means the child closed its output or exited before
        // completing the line.
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(output[0]);
    // Anything gathered that does not begin with "ready ", an empty string after a timeout
    // included, becomes the error text.
    if (line.rfind("ready ", 0) != 0) {
        error_ = "the test service did not start: '" + line + "'";
        return;
    }
    // A port missing from the line stays 0.
    httpsPort_ = portOf(line, "https");
    wssPort_ = portOf(line, "wss");
    proxyPort_ = portOf(line, "proxy");
    silentPort_ = portOf(line, "silent");
    controlPort_ = portOf(line, "control");
}

TestService::~TestService() {
    // Closing the write end first lets the service see end of file and exit by itself while end()
    // waits.
    stdinFd_.reset();  // the service ends when its standard input closes
    end();
}

void TestService::end() {
    // Nothing to reap when no child was started or fork failed.
    if (pid_ <= 0) {
        return;
    }
    int status = 0;
    // Polls 200 times at 10 ms, about 2 s, before a SIGKILL and a blocking waitpid reap the child.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

bool TestService::restart() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    stdinFd_.reset();
    std::vector<std::string> args = args_;
    // The ports the old instance reported are passed as options so the new one listens on the same
    // ones; launch then reads them again from the new ready line.
    const std::pair<const char*, uint16_t> ports[] = {{"--https-port", httpsPort_},
                                                      {"--wss-port", wssPort_},
                                                      {"--proxy-port", proxyPort_},
                                                      {"--silent-port", silentPort_},
                                                      {"--control-port", controlPort_}};
    for (const auto& [option, port] : ports) {
        args.push_back(option);
        args.push_back(std::to_string(port));
    }
    // --keep-pki goes with the same dir_, which launch passes again as --dir, so the certificates
    // carry over.
    args.push_back("--keep-pki");
    // Cleared first so that ok() reports only the new launch.
    error_.clear();
    launch(std::move(args));
    return ok();
}

std::string TestService::httpsUrl(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
}

std::string TestService::wssUrl(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(wssPort_) + "/channel";
}

std::string TestService::command(const std::string& line) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(controlPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return std::string("error control port: ") + std::strerror(errno);
    }
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
    // would end the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return "error control write";
    }
    std::string answer;
    char c = 0;
    // Reads byte by byte up to the first newline, which is left out; a connection closed early
    // returns whatever came before.
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        answer.push_back(c);
    }
    ::close(fd);
    return answer;
}

}  // namespace TestSupport
