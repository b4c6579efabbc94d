#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "response/notify/notice_text.h"
#include "response/notify/syslog_notifier.h"
#include "response/notify/user_terminal_notifier.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using namespace std::chrono_literals;

const std::string kSkip = "skip: ";

// Gives the calling (forked, single-threaded) child a mount namespace of its own, so that what
// it mounts stays out of the host's view.
std::string enterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return kSkip + "no private mount namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "making the mounts private failed";
    }
    return "";
}

// Reads what is waiting on `fd` within `timeout`.
std::string readAvailable(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        timeout = 100ms;
    }
    return text;
}

void expectOutcome(const std::string& outcome) {
    if (outcome.rfind(kSkip, 0) == 0) {
        GTEST_SKIP() << outcome.substr(kSkip.size());
    }
    EXPECT_EQ(outcome, "");
}

// The reason may be a piece of a longer text: nothing behind its end reaches the notice.
TEST(NoticeText, OnlyTheBytesOfTheReasonAreRead) {
    const std::string text = "abc\xc2\x9b" "def";
    EXPECT_EQ(Agent::noticeText(std::string_view(text).substr(0, 3)), "abc");
    EXPECT_EQ(Agent::noticeText(std::string_view(text).substr(0, 4)), "abc\xc2");
    EXPECT_EQ(Agent::noticeText(text), "abcdef");
}

TEST(SyslogNotifierTest, NoticeReachesTheSystemLogWithTheReasonAsPlainText) {
    const std::string outcome = TestSupport::runInChildProcess([]() -> std::string {
        std::string failed = enterPrivateMounts();
        if (!failed.empty()) {
            return failed;
        }
        // A fresh /dev for this namespace only: the host has no /dev/log, and none is made there.
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            return "mounting a private /dev failed";
        }
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "/dev/log");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return "binding /dev/log failed";
        }
        const std::string tail = "ombrel[" + std::to_string(::getpid()) + "]: ";
        const struct {
            std::string reason;
            std::string shown;
        } cases[] = {
            {"registration:isolate", "registration:isolate"},
            {"%s %n %x", "%s %n %x"},
            {std::string("before\0after", 12), "before"},
            {"two\nlines\x1b[2J", "twolines[2J"},
            // A C1 control in UTF-8 (here CSI) is dropped like the C0 ones; other two-byte
            // characters, a no-break space among them, stay.
            {"csi\xc2\x9b" "2J caf\xc3\xa9\xc2\xa0ok", "csi2J caf\xc3\xa9\xc2\xa0ok"},
            {"", ""},
        };
        SyslogNotifier notifier;
        for (const auto& c : cases) {
            notifier.notify(1, c.reason);
            const std::string line = readAvailable(sock, 2000ms);
            // <13>: the user facility at notice priority.
            const std::string expected = tail + "Isolation State Change: " + c.shown;
            if (line.rfind("<13>", 0) != 0 || line.size() < expected.size() ||
                line.compare(line.size() - expected.size(), expected.size(), expected) != 0) {
                failed += "got '" + line + "' for '" + c.shown + "'\n";
            }
        }
        return failed;
    });
    expectOutcome(outcome);
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

// A pseudo-terminal of the devpts instance at /dev/pts, in raw mode so that the notice arrives
// byte for byte.
bool openPty(Pty& pty) {
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) {
        return false;
    }
    pty.path = ::ptsname(pty.master);
    pty.slave = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios mode{};
    if (pty.slave < 0 || ::tcgetattr(pty.slave, &mode) != 0) {
        return false;
    }
    ::cfmakeraw(&mode);
    return ::tcsetattr(pty.slave, TCSANOW, &mode) == 0;
}

TEST(UserTerminalNotifierTest, EveryTerminalGetsTheNoticeAndASuspendedOneHoldsNothingUp) {
    const std::string outcome = TestSupport::runInChildProcess(
        []() -> std::string {
            std::string failed = enterPrivateMounts();
            if (!failed.empty()) {
                return failed;
            }
            // A devpts instance of this namespace's own: the host's terminals hear nothing.
            if (::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") !=
                0) {
                return kSkip + "no private devpts instance";
            }
            Pty full, first, second;
            if (!openPty(full) || !openPty(first) || !openPty(second)) {
                return "opening test terminals failed";
            }
            // The first terminal's output is suspended, as after a ^S.
            if (::tcflow(full.slave, TCOOFF) != 0) {
                return "suspending output failed";
            }

            const auto start = std::chrono::steady_clock::now();
            UserTerminalNotifier().notify(1,
                                          std::string("registration:\x1b]0;t\x07isolate\0x", 26));
            if (std::chrono::steady_clock::now() - start > 3s) {
                failed += "a suspended terminal held up the notice\n";
            }
            const std::string expected = "\nIsolation State Changed:registration:]0;tisolate\n";
            for (const Pty* pty : {&first, &second}) {
                const std::string got = readAvailable(pty->master, 2000ms);
                if (got != expected) {
                    failed += pty->path + " got '" + got + "'\n";
                }
            }
            return failed;
        },
        20s);
    expectOutcome(outcome);
}

TEST(UserTerminalNotifierTest, NeverFollowsALinkOrCreatesAFile) {
    TestSupport::TempDir dir;
    std::filesystem::create_directory(dir / "pts");
    TestSupport::writeWholeFile(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "pts" / "0");
    std::filesystem::create_symlink(dir / "absent", dir / "pts" / "1");
    // ptmx is the multiplexer, no terminal: opening it would make a new one.
    TestSupport::writeWholeFile(dir / "pts" / "ptmx", "keep");
    TestSupport::writeWholeFile(dir / "pts" / "2", "");

    UserTerminalNotifier((dir / "pts").string()).notify(2, "reason");

    EXPECT_EQ(TestSupport::readWholeFile(dir / "pts" / "2"), "\nIsolation State Changed:reason\n");
    EXPECT_EQ(TestSupport::readWholeFile(dir / "target"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    EXPECT_EQ(TestSupport::readWholeFile(dir / "pts" / "ptmx"), "keep");
}

}  // namespace
