#pragma once

// The process logger: one spdlog logger, created once at start-up, with a size-rotated file (or
// the console) as output and a cache of recent warning and error lines for the diagnostics report.
// Most code logs through OMBREL_LOG (log.h) and never needs this header.
// Threads: initLogging on the main thread before any other thread exists; the rest from any thread.

#include <spdlog/fwd.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

namespace Agent {

// Creates the process logger. An empty path logs to standard output; otherwise a rotating file
// (8 MiB, 3 rotated files) readable by root alone: the directory is created when missing and set
// to 0700, the files to 0600, also when an older run left them open to others. Sets all component
// thresholds from `verbosity`. Succeeds once per
// process; false when a logger exists already or the output cannot be set up.
[[nodiscard]] bool initLogging(const std::string& name, const std::filesystem::path& logFile,
                               int verbosity);

// The process logger; null before initLogging succeeded.
std::shared_ptr<spdlog::logger> getLogger();

// Appends the warning and error lines kept since the last call (at most 11) to `lines`, stores how
// many were refused beyond those in `dropped`, and empties the cache. Only after initLogging.
void takeCachedLogLines(std::list<std::string>& lines, int32_t& dropped);

}  // namespace Agent
