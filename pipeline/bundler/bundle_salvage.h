#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/compress/compressor.h"

// Recovers the bundle files that a writer left unfinished (their names still end ".dat_": the
// agent was killed, or the machine lost power, while they were open). Every whole item that the
// file's complete LZ4 blocks hold goes into a proper bundle under the name the file would have got
// at its close; then the leftover is removed. Running it again after it was interrupted at any
// step neither loses nor repeats an item: a bundle is first written under a temporary name
// (".rcv_", removed at the next run when left over), and a leftover whose bundle exists already is
// only removed. Files that a live writer holds open are left alone.
//
// Threads: one caller at a time per directory.
class BundleSalvage {
public:
    using CompressorFactory = std::function<std::shared_ptr<Compressor>(Compressor::Listener*)>;
    // Called with each bundle made, by its final path and item count.
    using Announce = std::function<void(const std::string& path, uint64_t itemCount)>;

    struct Report {
        uint64_t leftovers = 0;  // unfinished files found
        uint64_t bundles = 0;    // bundles made from them
        uint64_t items = 0;      // items recovered
        uint64_t empty = 0;      // leftovers that held no whole item
        uint64_t failed = 0;     // leftovers kept because their bundle could not be written
    };

    // Recovers the leftovers in `directory`, leaving out `skipPath` (the caller's own open file).
    static Report recover(const std::string& directory, const std::string& skipPath,
                          const CompressorFactory& makeCompressor, const Announce& announce);
};
