#include "core/logging/log_file_sink.h"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    file_.reset(fd);
    size_ = static_cast<size_t>(st.st_size);
    failing_ = false;
}

void LogFileSink::closeFile() { file_.reset(); }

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
    if (!file_) {
        return;
    }
    size_t written = 0;
    while (written < formatted.size()) {
        const ssize_t count =
            ::write(file_.get(), formatted.data() + written, formatted.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (written == formatted.size()) {
        size_ += written;
        failing_ = false;
        return;
    }
    failing_ = true;
    if (written > 0) {
        // The part of a line that fitted is taken back, so that the next line does not continue
        // it. The end is asked of the file, as appends always land there.
        const off_t end = ::lseek(file_.get(), 0, SEEK_END);
        if (end >= static_cast<off_t>(written)) {
            (void)::ftruncate(file_.get(), end - static_cast<off_t>(written));
        }
    }
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    if (!file_) {
        // The fresh file of a rotation could not be opened (no descriptor left, say): open it
        // again rather than rotate once more, which would push one kept file out per line.
        std::vector<std::string> movedAside;
        openFile(false, movedAside);
        noteMovedAside(movedAside);
    }
    // An empty file has nothing to give the rotated ones, and a failing one would hand them
    // nothing new while the oldest is dropped: the line then goes to this file or is lost.
    if (size_ + formatted.size() > maxBytes_ && size_ > 0 && !failing_) {
        rotate();
    }
    write(formatted);
}

// Every line is written as it comes; there is nothing held back to flush.
void LogFileSink::flush_() {}

}  // namespace Agent
