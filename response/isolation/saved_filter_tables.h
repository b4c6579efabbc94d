#pragma once

// The filter tables saved before an isolation, kept in a file that only root can read from the
// moment they are saved until the isolation is lifted. A process that ends without lifting its
// isolation (a crash, a kill) leaves the file behind, and the next process restores the host
// from it. Threads: one caller at a time (the isolation object's).

#include <string>

#include "shared/result.h"

namespace Agent {

struct SavedFilterTables {
    std::string ipv4;
    std::string ipv6;
};

class SavedFilterTablesFile {
public:
    // `anchor` is the folder trusted as it is (the installation root), from which the file's
    // folder is opened part by part without following links; empty: the folder's parent.
    explicit SavedFilterTablesFile(std::string path, std::string anchor = {})
        : path_(std::move(path)), anchor_(std::move(anchor)) {}

    // Replaces the file whole (mode 0600, its directory 0700). A link or another user's folder in
    // the directory's place is moved aside, never written through.
    Result store(const SavedFilterTables& tables) const;
    // Code 2 (ENOENT) when there is no file, also when the file or any folder below the anchor
    // is a link or another user's; -1 when it is not in the form that store writes.
    Result load(SavedFilterTables& tables) const;
    // Success also when there was no file.
    Result remove() const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string anchor_;
};

}  // namespace Agent
