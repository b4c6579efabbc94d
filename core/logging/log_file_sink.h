#pragma once

// The agent's log file, rotated by size, kept in a folder held open by its descriptor.
// Threads: any; the logging library holds the sink's mutex around every call into it.

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "shared/scoped_fd.h"

namespace Agent {

// Writes `fileName` (agent.log) in the folder `directory`; when a line would take the file past
// `maxBytes`, each file moves one step down (agent.log to agent.1.log and so on, the index before
// the extension, the oldest of `rotatedFiles` dropped) and a fresh file is started. Every file is
// opened through the folder's descriptor without following links and is for root alone (0600),
// so a link or another user's file planted under one of these names is moved aside, never
// written through and never given a mode; a folder renamed away while the agent runs keeps
// receiving the log. Only bytes that reached the file count towards its size, and a file whose
// last write failed (a full disk) is not rotated: lost lines must not push kept history out.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file (throws spdlog::spdlog_ex when it cannot) and makes the rotated files left
    // by an earlier run private.
    LogFileSink(ScopedFd directory, std::string fileName, size_t maxBytes, size_t rotatedFiles);
    ~LogFileSink() override;

    // The entries moved aside while the file was opened at construction, as "<name> -> <new
    // name>", for the caller to log once the logger exists.
    std::vector<std::string> movedAsideAtOpen() const { return movedAsideAtOpen_; }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    // Opens the file for appending; `fresh` empties it (the first file after a rotation).
    void openFile(bool fresh, std::vector<std::string>& movedAside);
    void closeFile();
    void rotate();
    // Writes a line into the file for each entry moved aside while opening it.
    void noteMovedAside(const std::vector<std::string>& movedAside);
    std::string rotatedName(size_t index) const;
    // Writes a whole line or, when the file takes only part of it, none of it.
    void write(const spdlog::memory_buf_t& formatted);

    const ScopedFd directory_;
    const std::string fileName_;
    const size_t maxBytes_;
    const size_t rotatedFiles_;
    // Written straight, without a buffer of the C library's: a buffer takes lines the disk may
    // refuse later, and then what it took cannot be told from what the file holds.
    ScopedFd file_;
    // What the file holds.
    size_t size_ = 0;
    // The last write did not reach the file.
    bool failing_ = false;
    std::vector<std::string> movedAsideAtOpen_;
};

}  // namespace Agent
