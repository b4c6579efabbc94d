#include "tests/support/child_log_capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/logging/logger.h"

namespace TestSupport {

std::optional<std::string> logLinesOf(const std::function<void()>& body, int verbosity) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // Whatever the parent has buffered would otherwise be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(fds[0]);
        if (dup2(fds[1], STDOUT_FILENO) < 0) {
            _exit(2);
        }
        if (!Agent::initLogging("ombrel", {}, verbosity)) {
            _exit(3);
        }
        body();
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

std::optional<LoggedRun> logLinesAndResultOf(const std::function<std::string()>& body,
                                             int verbosity) {
    static const std::string kMarker = "\n<<<result>>>";
    static const std::string kEnd = "<<<end>>>\n";
    const std::optional<std::string> text = logLinesOf(
        [&body] {
            const std::string result = body();
            std::fflush(stdout);
            const std::string tail = kMarker + result + kEnd;
            (void)!::write(STDOUT_FILENO, tail.data(), tail.size());
        },
        verbosity);
    if (!text) {
        return std::nullopt;
    }
    const size_t marker = text->rfind(kMarker);
    const size_t end = text->rfind(kEnd);
    if (marker == std::string::npos || end == std::string::npos || end < marker) {
        return std::nullopt;
    }
    // Lines that other threads of the body logged after it returned still count.
    return LoggedRun{text->substr(0, marker) + "\n" + text->substr(end + kEnd.size()),
                     text->substr(marker + kMarker.size(), end - marker - kMarker.size())};
}

bool hasLogLine(const std::string& log, char letter, std::string_view text) {
    const std::string level = std::string(" ") + letter + " [T:";
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string_view line(log.data() + start, end - start);
        if (line.find(level) != std::string_view::npos &&
            line.find(text) != std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace TestSupport
