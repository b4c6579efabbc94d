#pragma once

// Log lines of code under test, captured without touching the test process's own logger: the body
// runs in a forked child whose process logger writes to a pipe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace TestSupport {

// Runs `body` in a forked child with the process logger set up on a pipe, every component at the
// threshold of `verbosity` (6: trace), and returns everything it logged. nullopt when the child
// could not set up the logger or did not exit normally (a crash or std::terminate in the body).
// The body's effects stay in the child; a gtest check that fails in the body fails the calling
// test too (with the log lines still returned).
std::optional<std::string> logLinesOf(const std::function<void()>& body, int verbosity = 6);

// What logLinesAndResultOf gives back: the child's log lines and the text its body returned.
struct LoggedRun {
    std::string log;
    std::string result;
};

// Like logLinesOf, for a body that returns a text (a result code, say), which comes back beside
// the log lines.
std::optional<LoggedRun> logLinesAndResultOf(const std::function<std::string()>& body,
                                             int verbosity = 6);

// Whether one line of `log` (as logLinesOf returns it) has the level letter `letter` and contains
// `text`.
bool hasLogLine(const std::string& log, char letter, std::string_view text);

}  // namespace TestSupport
