#include "response/isolation/saved_filter_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/logging/log.h"
#include "shared/file_utils.h"
#include "shared/private_files.h"
#include "shared/replace_file.h"
#include "shared/scoped_fd.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

namespace fs = std::filesystem;

constexpr LogSite kLog{LogComponent::Isolation, 0x3f1a};

constexpr std::string_view kMagic = "ombrel saved filter tables 1\n";
constexpr size_t kMaxFileBytes = size_t{130} << 20;

Result systemError(int error, const std::string& path) {
    return Result(error, errorText(error) + ": " + path);
}

void appendTable(std::string& out, std::string_view family, const std::string& table) {
    out.append(family).append(" ").append(std::to_string(table.size())).append("\n");
    out.append(table).append("\n");
}

// Reads "<family> <length>\n<bytes>\n" at `pos`.
bool readTable(const std::string& text, std::string_view family, size_t& pos, std::string& out) {
    const size_t lineEnd = text.find('\n', pos);
    if (lineEnd == std::string::npos) {
        return false;
    }
    const std::string_view line(text.data() + pos, lineEnd - pos);
    if (line.size() <= family.size() + 1 || line.compare(0, family.size(), family) != 0 ||
        line[family.size()] != ' ') {
        return false;
    }
    size_t length = 0;
    for (const char c : line.substr(family.size() + 1)) {
        if (c < '0' || c > '9' || length > kMaxFileBytes) {
            return false;
        }
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    const size_t start = lineEnd + 1;
    if (length > text.size() || start > text.size() - length || text.size() - start - length < 1 ||
        text[start + length] != '\n') {
        return false;
    }
    out.assign(text, start, length);
    pos = start + length + 1;
    return true;
}

// The bytes of the regular file `name`, this process's user's, in the folder held by
// `directoryFd`; ENOENT also for a link or anything else in its place, -1 (empty message) when it
// is larger than the tables file can be.
Result readOwnFile(int directoryFd, const std::string& name, std::string& out) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the caller.
    const ScopedFd fd(::openat(directoryFd, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int error = errno == ELOOP ? ENOENT : errno;
        return Result(error, errorText(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        return Result(error, errorText(error));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return Result(ENOENT, errorText(ENOENT));
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        return Result(-1, "");
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    const ssize_t count = FSUtils::readFileAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (count < 0) {
        const int error = errno;
        return Result(error, errorText(error));
    }
    bytes.resize(static_cast<size_t>(count));
    out = std::move(bytes);
    return Result();
}

}  // namespace

Result SavedFilterTablesFile::store(const SavedFilterTables& tables) const {
    const fs::path target(path_);
    const fs::path directory = target.parent_path();
    // Tables planted by someone who may write the root would be restored as root's firewall.
    ScopedFd directoryFd;
    FSUtils::PrivateDirectoryReport report;
    const Result made = FSUtils::openPrivateDirectory(anchor_, directory, fs::perms::owner_all,
                                                      directoryFd, report);
    for (const std::string& entry : report.movedAside) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:71 not the agent's own, moved aside: {}",
                   escapeForLog(entry));
    }
    if (!directoryFd) {
        return Result(made.code, made.message + ": " + directory.string());
    }
    std::string bytes(kMagic);
    appendTable(bytes, "ipv4", tables.ipv4);
    appendTable(bytes, "ipv6", tables.ipv6);

    // The file must outlive a crash that follows right after the firewall change: replaceFile
    // syncs the file and its directory.
    const FSUtils::ReplaceFileOutcome written = FSUtils::replaceFileAt(
        directoryFd.get(), directory.string(), target.filename().string(), bytes, 0600);
    if (written.failedStep == FSUtils::ReplaceFileOutcome::kCreate) {
        return systemError(written.error, written.temporaryPath);
    }
    if (!written.ok()) {
        return systemError(written.error, path_);
    }
    return Result();
}

Result SavedFilterTablesFile::load(SavedFilterTables& tables) const {
    // Read from the folder opened as store opens it, each part without following a link: a part
    // renamed away and replaced between a look and the read cannot lead to tables planted
    // elsewhere.
    const fs::path target(path_);
    const fs::path directory = target.parent_path();
    const ScopedFd directoryFd(FSUtils::openOwnDirectoryIfPresent(
        anchor_.empty() ? directory.parent_path() : fs::path(anchor_), directory));
    if (!directoryFd) {
        return Result(ENOENT, errorText(ENOENT));
    }
    const std::string unreadable = "unreadable saved tables: " + path_;
    std::string text;
    const Result read = readOwnFile(directoryFd.get(), target.filename().string(), text);
    if (!read.ok()) {
        return read.code == -1 ? Result(-1, unreadable) : read;
    }
    SavedFilterTables loaded;
    size_t pos = kMagic.size();
    if (text.compare(0, kMagic.size(), kMagic) != 0 || !readTable(text, "ipv4", pos, loaded.ipv4) ||
        !readTable(text, "ipv6", pos, loaded.ipv6) || pos != text.size()) {
        return Result(-1, unreadable);
    }
    tables = std::move(loaded);
    return Result();
}

Result SavedFilterTablesFile::remove() const {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return systemError(errno, path_);
    }
    return Result();
}

}  // namespace Agent
