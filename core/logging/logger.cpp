#include "core/logging/logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/cached_sink.h"
#include "core/logging/log.h"
#include "core/logging/log_file_sink.h"
#include "core/paths/agent_paths.h"
#include "shared/private_files.h"
#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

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

constexpr LogSite kLog{LogComponent::Core, 0x2b6e};

// The log tells what other users ran and which files they touched: the folder and the files are
// for root alone, whatever the installation root's mode.
constexpr auto kLogDirectoryBits = fs::perms::owner_all;

// The folder is opened from the installation root without following links, and the sink keeps
// it open: a `log` planted by someone who may write the root is moved aside, not written into.
std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const fs::path& logFile,
                                                 Result& directoryBits,
                                                 std::vector<std::string>& movedAside) {
    const fs::path directory = logFile.parent_path();
    ScopedFd directoryFd;
    if (directory.empty()) {
        // A bare file name: the working folder, which the caller chose, as it is.
        directoryFd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directoryFd) {
            return nullptr;
        }
    } else {
        FSUtils::PrivateDirectoryReport report;
        directoryBits =
            FSUtils::openPrivateDirectory(AgentPaths::instance().installRootPath(), directory,
                                          kLogDirectoryBits, directoryFd, report);
        movedAside = std::move(report.movedAside);
        if (report.failedStep == FSUtils::DirectoryStep::kCreate) {
            return nullptr;
        }
    }
    auto sink = std::make_shared<LogFileSink>(std::move(directoryFd), logFile.filename().string(),
                                              kMaxLogFileBytes, kRotatedFiles);
    for (const std::string& entry : sink->movedAsideAtOpen()) {
        movedAside.push_back((directory / entry).string());
    }
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    spdlog::initialize_logger(logger);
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
        std::vector<std::string> movedAside;
        std::shared_ptr<spdlog::logger> logger =
            logFile.empty() ? spdlog::stdout_color_mt(name)
                            : createFileLogger(name, logFile, directoryBits, movedAside);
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
        for (const std::string& entry : movedAside) {
            OMBREL_LOG('W', kLog, "{:02d} {:x}:96 not the agent's own, moved aside: {}",
                       escapeForLog(entry));
        }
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
