#include "core/logging/log_file_sink.h"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/logging/log.h"
#include "shared/private_files.h"

namespace Agent {

namespace {

constexpr mode_t kLogFileMode = 0600;
// Where the sink reports an entry that it moved aside while rotating (it cannot log through the
// logger that is calling it): the logging set-up's site.
constexpr LogSite kLog{LogComponent::Core, 0x2b6e};

}  // namespace

LogFileSink::LogFileSink(ScopedFd directory, std::string fileName, size_t maxBytes,
                         size_t rotatedFiles)
    : directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      maxBytes_(maxBytes),
      rotatedFiles_(rotatedFiles) {
    openFile(false, movedAsideAtOpen_);
    // Files rotated by an earlier run that kept them open to others.
    for (size_t index = 1; index <= rotatedFiles_; ++index) {
        (void)FSUtils::restrictOwnFile(directory_.get(), rotatedName(index), kLogFileMode);
    }
}

LogFileSink::~LogFileSink() { closeFile(); }

std::string LogFileSink::rotatedName(size_t index) const {
    // The names the library's own rotating sink gives its files.
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(fileName_, index);
}

void LogFileSink::openFile(bool fresh, std::vector<std::string>& movedAside) {
    int error = 0;
    const int fd =
        FSUtils::openPrivateFile(directory_.get(), fileName_, kLogFileMode, error, &movedAside);
    if (fd < 0) {
        throw spdlog::spdlog_ex("Failed opening file " + fileName_ + " for writing", error);
    }
    struct stat st {};
    if ((fresh && ::ftruncate(fd, 0) != 0) || ::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        throw spdlog::spdlog_ex("Failed opening file " + fileName_ + " for writing", error);
    }
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
        error = errno;
        ::close(fd);
        throw spdlog::spdlog_ex("Failed opening file " + fileName_ + " for writing", error);
    }
    size_ = static_cast<size_t>(st.st_size);
}

void LogFileSink::closeFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void LogFileSink::rotate() {
    closeFile();
    for (size_t index = rotatedFiles_; index > 0; --index) {
        const std::string source = index == 1 ? fileName_ : rotatedName(index - 1);
        struct stat st {};
        if (::fstatat(directory_.get(), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // A rename moves names, never what a link points to.
        (void)::renameat(directory_.get(), source.c_str(), directory_.get(),
                         rotatedName(index).c_str());
    }
    std::vector<std::string> movedAside;
    openFile(true, movedAside);
    noteMovedAside(movedAside);
}

void LogFileSink::noteMovedAside(const std::vector<std::string>& movedAside) {
    for (const std::string& entry : movedAside) {
        spdlog::memory_buf_t formatted;
        const std::string text =
            fmt::format("{:02d} {:x}:96 not the agent's own, moved aside: {}",
                        static_cast<int>(kLog.component), kLog.sourceId, entry);
        const spdlog::details::log_msg note(spdlog::source_loc{}, spdlog::string_view_t{},
                                            spdlog::level::warn, text);
        formatter_->format(note, formatted);
        write(formatted);
    }
}

void LogFileSink::write(const spdlog::memory_buf_t& formatted) {
    if (file_ == nullptr) {
        return;
    }
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_) == formatted.size()) {
        size_ += formatted.size();
    }
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    if (file_ == nullptr) {
        // The fresh file of a rotation could not be opened (no descriptor left, say): open it
        // again rather than rotate once more, which would push one kept file out per line.
        std::vector<std::string> movedAside;
        openFile(false, movedAside);
        noteMovedAside(movedAside);
    }
    if (size_ + formatted.size() > maxBytes_) {
        flush_();
        if (size_ > 0) {
            rotate();
        }
    }
    write(formatted);
}

void LogFileSink::flush_() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

}  // namespace Agent
