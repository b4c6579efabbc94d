/*
 * Adds a sink to the agent logger that keeps every message's text with its arrival time and thread
 * id, for as long as the LogTap lives. Tests wait on or filter those lines by substring.
 * gapsBetween turns matched lines into the times between neighbours.
 */
#include "tests/support/log_tap.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/logging/logger.h"
#include "tests/support/held_release.h"

namespace TestSupport {

class LogTap::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    bool waitForLines(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(linesMutex_);
        // Counts every matching line kept since the tap began, including lines logged before this
        // call.
        return added_.wait_for(lock, timeout, [&] { return countLocked(text) >= count; });
    }

    std::vector<Line> linesWith(std::string_view text) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<Line> found;
        for (const Line& line : lines_) {
            if (line.text.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

protected:
    // base_sink calls this under its own mutex; linesMutex_ is taken only inside it, and the
    // notify follows its release.
    void sink_it_(const spdlog::details::log_msg& message) override {
        Line line{std::chrono::steady_clock::now(), currentThreadId(),
                  std::string(message.payload.data(), message.payload.size())};
        {
            std::lock_guard<std::mutex> lock(linesMutex_);
            lines_.push_back(std::move(line));
        }
        added_.notify_all();
    }
    void flush_() override {}

private:
    size_t countLocked(std::string_view text) const {
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
            return l.text.find(text) != std::string::npos;
        }));
    }

    std::mutex linesMutex_;  // guards lines_; taken inside the sink's own lock, never around it
    std::condition_variable added_;
    std::vector<Line> lines_;
};

LogTap::LogTap() : sink_(std::make_shared<Sink>()) {
    if (const auto logger = Agent::getLogger()) {
        // With no logger the tap stays empty and its waits time out.
        logger->sinks().push_back(sink_);
    }
}

LogTap::~LogTap() {
    if (const auto logger = Agent::getLogger()) {
        auto& sinks = logger->sinks();
        // Removes this sink by pointer, so the other sinks stay in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
}

bool LogTap::waitForLines(std::string_view text, size_t count,
                          std::chrono::milliseconds timeout) const {
    return sink_->waitForLines(text, count, timeout);
}

std::vector<LogTap::Line> LogTap::linesWith(std::string_view text) const {
    return sink_->linesWith(text);
}

// n lines give n - 1 gaps, and fewer than two give none: lines at 0, 100 and 250 ms give 100 and
// 150.
std::vector<std::chrono::milliseconds> gapsBetween(const std::vector<LogTap::Line>& lines) {
    std::vector<std::chrono::milliseconds> gaps;
    for (size_t i = 1; i < lines.size(); ++i) {
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(lines[i].at - lines[i - 1].at));
    }
    return gaps;
}

}  // namespace TestSupport
