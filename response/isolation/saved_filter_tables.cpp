#include "response/isolation/saved_filter_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

Result SavedFilterTablesFile::store(const SavedFilterTables& tables) const {
    const fs::path target(path_);
    const fs::path directory = target.parent_path();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return systemError(errno, directory.string());
    }
    std::string bytes(kMagic);
    appendTable(bytes, "ipv4", tables.ipv4);
    appendTable(bytes, "ipv6", tables.ipv6);

    // The file must outlive a crash that follows right after the firewall change: replaceFile
    // syncs the file and its directory.
    const FSUtils::ReplaceFileOutcome written = FSUtils::replaceFile(path_, bytes, 0600);
    if (written.failedStep == FSUtils::ReplaceFileOutcome::kCreate) {
        return systemError(written.error, written.temporaryPath);
    }
    if (!written.ok()) {
        return systemError(written.error, path_);
    }
    return Result();
}

Result SavedFilterTablesFile::load(SavedFilterTables& tables) const {
    std::string text;
    Result read = FSUtils::readFile(path_, kMaxFileBytes, text);
    if (!read.ok()) {
        return read;
    }
    SavedFilterTables loaded;
    size_t pos = kMagic.size();
    if (text.compare(0, kMagic.size(), kMagic) != 0 || !readTable(text, "ipv4", pos, loaded.ipv4) ||
        !readTable(text, "ipv6", pos, loaded.ipv6) || pos != text.size()) {
        return Result(-1, "unreadable saved tables: " + path_);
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
