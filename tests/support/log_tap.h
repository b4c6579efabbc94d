#pragma once

// The lines the process logger writes, seen as they are written: for a body run by logLinesOf
// that must wait until the code under test has logged something (a number of looks, a start)
// instead of sleeping a fixed time and counting what came meanwhile.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// Threads: construct and destroy while no other thread logs (before the code under test starts
// its threads, after it has joined them: the logger's list of outputs has no lock of its own);
// waitForLines and linesWith from any thread.
class LogTap {
public:
    struct Line {
        std::chrono::steady_clock::time_point at;  // when it was logged
        pid_t thread = 0;                          // the kernel id of the thread that logged it
        std::string text;                          // the message, without time stamp and level
    };

    // Attaches to the process logger; without one (initLogging not run) it sees nothing.
    LogTap();
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // Waits until at least `count` lines seen contain `text`; false after `timeout`.
    [[nodiscard]] bool waitForLines(std::string_view text, size_t count,
                                    std::chrono::milliseconds timeout) const;
    // The lines seen so far that contain `text`, in the order written.
    std::vector<Line> linesWith(std::string_view text) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

// The times from each of `lines` to the next, in order (one fewer than the lines).
std::vector<std::chrono::milliseconds> gapsBetween(const std::vector<LogTap::Line>& lines);

}  // namespace TestSupport
