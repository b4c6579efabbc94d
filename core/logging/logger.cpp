#include "core/logging/logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "core/logging/cached_sink.h"
#include "core/logging/log.h"
#include "shared/file_utils.h"

namespace fs = std::filesystem;

namespace Agent {

namespace {

constexpr size_t kMaxLogFileBytes = 8388608;
constexpr size_t kRotatedFiles = 3;
constexpr const char* kLinePattern = "%Y-%m-%d %H:%M:%S.%e %^%L%$ [T:%t] %v";

// Both are written only by initLogging, on the main thread before any other thread exists, and
// never replaced afterwards; readers copy them without a lock.
std::shared_ptr<spdlog::logger> gLogger;
std::shared_ptr<CachedSink> gCachedSink;

// The log tells what other users ran and which files they touched: the folder and the files are
// for root alone, whatever the installation root's mode.
constexpr auto kLogDirectoryBits = fs::perms::owner_all;
constexpr mode_t kLogFileMode = 0600;

// Files rotated by an earlier run that kept them open to others.
void restrictRotatedFiles(const fs::path& logFile) {
    for (size_t index = 1; index <= kRotatedFiles; ++index) {
        // The names the rotating sink itself gives its files.
        const std::string rotated =
            spdlog::sinks::rotating_file_sink_mt::calc_filename(logFile.string(), index);
        (void)::chmod(rotated.c_str(), kLogFileMode);
    }
}

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const fs::path& logFile,
                                                 Result& directoryBits) {
    const fs::path directory = logFile.parent_path();
    if (!directory.empty()) {
        FSUtils::DirectoryStep failedStep = FSUtils::DirectoryStep::kDone;
        directoryBits = FSUtils::makePrivateDirectory(directory, kLogDirectoryBits, &failedStep);
        if (failedStep == FSUtils::DirectoryStep::kCreate) {
            return nullptr;
        }
    }
    // Every file the sink opens (the first one, and each fresh one after a rotation) is made
    // private before a line reaches it; rotation renames files, which keeps their mode.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        (void)::fchmod(::fileno(stream), kLogFileMode);
    };
    auto logger = spdlog::rotating_logger_mt(name, logFile.string(), kMaxLogFileBytes,
                                             kRotatedFiles, false, handlers);
    restrictRotatedFiles(logFile);
    return logger;
}

spdlog::level::level_enum levelOf(char letter) {
    switch (letter) {
        case 'T': return spdlog::level::trace;
        case 'D': return spdlog::level::debug;
        case 'W': return spdlog::level::warn;
        case 'E': return spdlog::level::err;
        default: return spdlog::level::info;
    }
}

}  // namespace

bool initLogging(const std::string& name, const fs::path& logFile, int verbosity) {
    bool registered = false;
    try {
        if (gLogger || spdlog::get(name)) {
            return false;
        }
        registered = true;  // from here on the name may be in the library's registry
        Result directoryBits;
        std::shared_ptr<spdlog::logger> logger =
            logFile.empty() ? spdlog::stdout_color_mt(name)
                            : createFileLogger(name, logFile, directoryBits);
        if (!logger) {
            return false;
        }
        logger->set_pattern(kLinePattern, spdlog::pattern_time_type::utc);
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
        // After the pattern, so that a warning about the bits looks like every other line.
        if (!directoryBits.ok()) {
            logger->warn("Failed to set directory permissions {0}:{1}", directoryBits.code,
                         directoryBits.message);
        }

        setAllComponentLevels(verbosity);

        // Added after the pattern is set, so the cache keeps the library's default line format.
        auto cache = std::make_shared<CachedSink>();
        cache->set_level(spdlog::level::warn);
        logger->sinks().push_back(cache);
        gCachedSink = std::move(cache);
        gLogger = std::move(logger);
        return true;
    } catch (const std::exception&) {
        // A half-done set-up must not block the next attempt under the same name.
        if (registered) {
            spdlog::drop(name);
        }
        return false;
    }
}

std::shared_ptr<spdlog::logger> getLogger() { return gLogger; }

void takeCachedLogLines(std::list<std::string>& lines, int32_t& dropped) {
    if (!gCachedSink) {
        dropped = 0;
        return;
    }
    gCachedSink->take(lines, dropped);
}

void writeLogLine(char letter, std::string_view message) {
    // gLogger is never replaced once set, so the hot path skips the reference-count round trip.
    if (gLogger) {
        gLogger->log(levelOf(letter), spdlog::string_view_t(message.data(), message.size()));
    }
}

}  // namespace Agent
