#include "core/logging/logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

#include "core/logging/cached_sink.h"
#include "core/logging/log.h"
#include "core/paths/agent_paths.h"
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

// The log directory takes the installation root's permission bits, whether it was just created
// or not. Nothing here stops the set-up; the logger reports its own failures.
void alignDirectoryPermissions(spdlog::logger& logger, const fs::path& directory) {
    fs::perms bits{};
    const Result got = FSUtils::getPermissions(AgentPaths::instance().installRoot(), bits);
    if (!got.ok()) {
        logger.warn("Failed to get directory permissions {0}:{1}", got.code, got.message);
        return;
    }
    const Result set = FSUtils::setPermissions(directory, bits);
    if (!set.ok()) {
        logger.warn("Failed to set directory permissions {0}:{1}", set.code, set.message);
    }
}

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const fs::path& logFile) {
    const fs::path directory = logFile.parent_path();
    if (!directory.empty()) {
        std::error_code ec;
        const fs::file_status status = fs::status(directory, ec);
        if (ec || !fs::exists(status)) {
            fs::create_directories(directory, ec);
            if (ec) {
                return nullptr;
            }
        }
    }
    return spdlog::rotating_logger_mt(name, logFile.string(), kMaxLogFileBytes, kRotatedFiles,
                                      false);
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
        std::shared_ptr<spdlog::logger> logger =
            logFile.empty() ? spdlog::stdout_color_mt(name) : createFileLogger(name, logFile);
        if (!logger) {
            return false;
        }
        logger->set_pattern(kLinePattern, spdlog::pattern_time_type::utc);
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
        // After the pattern, so that a warning about the bits looks like every other line.
        if (!logFile.empty() && logFile.has_parent_path()) {
            alignDirectoryPermissions(*logger, logFile.parent_path());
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
