/*
 * Holds formatted log lines in a list capped at kMaxLines under its own lock and hands them over
 * in one call to take. Lines beyond the cap are only counted until take drains the list and resets
 * the count.
 */
#include "core/logging/cached_sink.h"

#include <spdlog/details/log_msg.h>

namespace Agent {

void CachedSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    if (lines_.size() >= kMaxLines) {
        ++dropped_;
        return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    lines_.emplace_back(formatted.data(), formatted.size());
}

void CachedSink::take(std::list<std::string>& lines, int32_t& dropped) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    // splice moves the list's nodes without copying them and leaves lines_ empty.
    lines.splice(lines.end(), lines_);
    dropped = dropped_;
    dropped_ = 0;
}

}  // namespace Agent
