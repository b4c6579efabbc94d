// ombrel-test-service: the local stand-in for the vendor's services, for tests and for trying the
// agent on one machine. Everything listens on 127.0.0.1; a certificate authority made at start
// signs the server certificate, so clients trust it through SSL_CERT_FILE=<dir>/ca.pem.
//
//   ombrel-test-service --dir <dir> --name <server name> [--name ...]
//       [--token <access token>] [--device-secret <secret>] [--registration-key <key>]
//       [--proxy-auth <user>:<password>] [--cert valid|expired|self-signed]
//       [--part-size <bytes>] [--keep-bundles <dir>] [--keep-pki] [--https-port <n>] [--wss-port
//       <n>]
//       [--proxy-port <n>]
//       [--silent-port <n>] [--control-port <n>] [--exit-with-stdin]
//
// Once listening it prints one line to standard output:
//   ready https=<port> wss=<port> proxy=<port> silent=<port> control=<port> ca=<dir>/ca.pem
// and runs until SIGINT or SIGTERM, the control command "quit", or, with --exit-with-stdin, the
// end of its standard input. Ports 0 (the default) are picked by the system. See control.h for
// the control commands, https_server.h and channel_server.h for what the servers do. With
// --keep-pki, certificate files left in --dir by an earlier run are used again, so that a service
// restarted on the same directory and ports is the same service to its clients.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_service/channel_server.h"
#include "tools/test_service/control.h"
#include "tools/test_service/https_server.h"
#include "tools/test_service/service_state.h"
#include "tools/test_service/tcp_servers.h"
#include "tools/test_service/test_pki.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "ombrel-test-service: " << text << std::endl;
    std::_Exit(2);
}

uint16_t portArgument(const std::string& text) {
    const unsigned long value = std::stoul(text);
    if (value > 65535) {
        fail("port out of range: " + text);
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace TestService;
    ServiceConfig config;
    LeafKind leaf = LeafKind::Valid;
    uint16_t httpsPort = 0;
    uint16_t wssPort = 0;
    uint16_t proxyPort = 0;
    uint16_t silentPort = 0;
    uint16_t controlPort = 0;
    bool exitWithStdin = false;
    bool keepPki = false;

    signal(SIGPIPE, SIG_IGN);
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    fail("missing value after " + option);
                }
                return argv[++i];
            };
            if (option == "--dir") {
                config.directory = value();
            } else if (option == "--name") {
                config.names.push_back(value());
            } else if (option == "--token") {
                config.accessToken = value();
            } else if (option == "--device-secret") {
                config.deviceSecret = value();
            } else if (option == "--registration-key") {
                config.registrationKey = value();
            } else if (option == "--proxy-auth") {
                const std::string credentials = value();
                const size_t colon = credentials.find(':');
                if (colon == std::string::npos) {
                    fail("--proxy-auth wants <user>:<password>");
                }
                config.proxyUser = credentials.substr(0, colon);
                config.proxyPassword = credentials.substr(colon + 1);
            } else if (option == "--cert") {
                const std::string kind = value();
                leaf = kind == "expired"       ? LeafKind::Expired
                       : kind == "self-signed" ? LeafKind::SelfSigned
                       : kind == "valid"       ? LeafKind::Valid
                                               : (fail("unknown --cert " + kind), LeafKind::Valid);
            } else if (option == "--keep-bundles") {
                config.keepBundles = value();
            } else if (option == "--part-size") {
                config.partSize = std::stoull(value());
            } else if (option == "--https-port") {
                httpsPort = portArgument(value());
            } else if (option == "--wss-port") {
                wssPort = portArgument(value());
            } else if (option == "--proxy-port") {
                proxyPort = portArgument(value());
            } else if (option == "--silent-port") {
                silentPort = portArgument(value());
            } else if (option == "--control-port") {
                controlPort = portArgument(value());
            } else if (option == "--keep-pki") {
                keepPki = true;
            } else if (option == "--exit-with-stdin") {
                exitWithStdin = true;
            } else {
                fail("unknown option " + option);
            }
        }
    } catch (const std::exception& error) {
        fail(std::string("bad option value: ") + error.what());
    }
    if (config.directory.empty() || config.names.empty()) {
        fail("--dir and at least one --name are needed");
    }
    std::error_code ignored;
    std::filesystem::create_directories(config.directory, ignored);

    PkiFiles pki;
    std::string error;
    if (!(keepPki && existingTestPki(config.directory, pki)) &&
        !makeTestPki(config.directory, config.names, leaf, pki, error)) {
        fail(error);
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the main
    // thread alone takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Lives until _Exit: the servers' threads are never joined.
    auto* state = new ServiceState(config);
    auto* https = new HttpsServer(*state, pki);
    auto* channel = new ChannelServer(*state, pki);
    auto* proxy = new TcpListener;
    auto* silent = new TcpListener;
    auto* control = new TcpListener;
    if (!https->start(httpsPort, error) || !channel->start(wssPort, error) ||
        !proxy->start(
            proxyPort, [state](int fd) { serveProxyConnection(fd, *state); }, error) ||
        !silent->start(silentPort, serveSilently, error) ||
        !control->start(
            controlPort, [state, channel](int fd) { serveControlConnection(fd, *state, *channel); },
            error)) {
        fail(error);
    }
    state->setPorts(https->port(), channel->port());

    std::printf("ready https=%u wss=%u proxy=%u silent=%u control=%u ca=%s\n",
                unsigned{https->port()}, unsigned{channel->port()}, unsigned{proxy->port()},
                unsigned{silent->port()}, unsigned{control->port()}, pki.caCertificate.c_str());
    std::fflush(stdout);

    if (exitWithStdin) {
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            std::_Exit(0);
        }).detach();
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    std::_Exit(0);
}
