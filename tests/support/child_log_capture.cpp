#include "tests/support/child_log_capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/logging/logger.h"

namespace TestSupport {

namespace {

// The body's own exit status when a gtest check in it failed.
constexpr int kChecksFailed = 5;
// What the child tells of its failed checks: below a pipe's buffer, so that the child's write
// never waits on a parent that reads the log pipe until the child has gone.
constexpr size_t kMaxFailureText = 16 * 1024;

// The summaries of the failed checks among `parts`.
std::string failedChecksOf(const ::testing::TestPartResultArray& parts) {
    std::string text;
    for (int i = 0; i < parts.size(); ++i) {
        const ::testing::TestPartResult& part = parts.GetTestPartResult(i);
        if (part.failed()) {
            text += std::string(part.file_name() != nullptr ? part.file_name() : "?") + ":" +
                    std::to_string(part.line_number()) + ": " + part.summary() + "\n";
        }
    }
    return text;
}

}  // namespace

std::optional<std::string> logLinesOf(const std::function<void()>& body, int verbosity) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // A gtest check that fails in the body is recorded only in the child: the child tells it here.
    int failureFds[2];
    if (pipe2(failureFds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    // Whatever the parent has buffered would otherwise be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        close(failureFds[0]);
        close(failureFds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(fds[0]);
        close(failureFds[0]);
        if (dup2(fds[1], STDOUT_FILENO) < 0) {
            _exit(2);
        }
        if (!Agent::initLogging("ombrel", {}, verbosity)) {
            _exit(3);
        }
        // The body's checks are taken here, from every thread of the child, so that none is
        // lost with the child's own record of the test nor printed among the log lines.
        ::testing::TestPartResultArray parts;
        {
            // Both: a reporter of this thread's own (one that the test set, say) comes first.
            const ::testing::ScopedFakeTestPartResultReporter others(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &parts);
            const ::testing::ScopedFakeTestPartResultReporter self(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
            body();
            std::fflush(stdout);
        }
        std::string failed = failedChecksOf(parts);
        if (!failed.empty()) {
            failed.resize(std::min(failed.size(), kMaxFailureText));
            (void)!::write(failureFds[1], failed.data(), failed.size());
            _exit(kChecksFailed);
        }
        _exit(0);
    }
    close(fds[1]);
    close(failureFds[1]);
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
    std::string failed;
    for (;;) {
        const ssize_t n = read(failureFds[0], buffer, sizeof buffer);
        if (n > 0) {
            failed.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(failureFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChecksFailed) {
        ADD_FAILURE() << "checks failed in the body run in a child process:\n" << failed;
        return text;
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
