#pragma once

// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes away.

#include <filesystem>
#include <string>

namespace TestSupport {

class TempDir {
public:
    TempDir();
    // Under the folder `parent` instead, such as one that only root can change (/run), where the
    // system's temporary folder is open to all.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace TestSupport
