#pragma once

// Keeps the latest warning and error lines in memory for the diagnostics report. Included only by
// the logging code: it pulls in spdlog's sink headers.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace Agent {

// Threads: written by every thread that logs, drained by the diagnostics report's thread.
class CachedSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // At most this many lines are held between two drains; later ones are only counted.
    static constexpr size_t kMaxLines = 11;

    // Moves the kept lines to the end of `lines`, stores the dropped count, empties the cache.
    void take(std::list<std::string>& lines, int32_t& dropped);

protected:
    // Called with the base mutex held; takes cacheLock_ inside it (base mutex first, always).
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::mutex cacheLock_;  // guards lines_ and dropped_
    std::list<std::string> lines_;
    int32_t dropped_ = 0;
};

}  // namespace Agent
