#pragma once

// A log file that other programs append to and that log rotation truncates or replaces. Each read
// hands on what was appended since the previous read, in whole units (lines, or records of a fixed
// size), so that nothing is reported twice and nothing is skipped:
// - the descriptor stays open between reads, so a file renamed or removed by rotation is read to
//   its end before the file that now bears the name is read from its start;
// - the switch waits until the new file holds data, because the writer may go on appending to the
//   old one until it reopens the name;
// - a file cut shorter than the read position, or rewritten under it (the bytes before the
//   position no longer match those read), is read again from its start;
// - a unit still being written (no line end yet, or a partial record) waits for its rest;
// - a line longer than kMaxLineBytes gives nothing at all.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/non_copyable.h"
#include "shared/result.h"
#include "shared/scoped_fd.h"

namespace Agent {

// Threads: one at a time (the owning reader's worker).
class FollowedFile : NonCopyable {
public:
    // Receives one whole unit; the view is valid only during the call.
    using Consumer = std::function<void(std::string_view unit)>;

    // A line longer than this (without its line feed) is passed over whole, up to its line feed,
    // and gives nothing: it is dropped as it is read, so that a file without line ends cannot make
    // the reader buffer it, and no part of it, its tail included, is handed on as a line.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    // `recordSize` 0: the units are lines, handed on without their line feed; otherwise records
    // of exactly that many bytes.
    FollowedFile(std::string path, size_t recordSize);
    ~FollowedFile();

    const std::string& path() const { return path_; }

    // Makes what the file holds now count as read: the first file opened under the path is read
    // from the end of its last whole unit. Files that appear later are read from their start.
    void skipExisting();

    // Hands every whole unit appended since the last read to `consume`, in file order. Codes: 0;
    // the system error number, with its text, when the path cannot be examined or opened, 2 when
    // it names nothing (after a rotation that left no file yet, the old file is still read for
    // one more call, in case its writer has not let go of it); EOPNOTSUPP for a path that is not
    // a regular file, which is never opened, so that a FIFO cannot block the reader.
    [[nodiscard]] Result readNew(const Consumer& consume);

    // The step at which the last failed readNew stopped: looking the path up (a missing file
    // included), opening it (a path that is not a regular file included), or reading it. Callers
    // say which step failed; the error number alone does not tell (EACCES can come from either).
    enum class Step { kExamine, kOpen, kRead };
    Step failedStep() const { return failedStep_; }

    // The size of the file last read, in bytes.
    uint64_t size() const { return size_; }

private:
    [[nodiscard]] Result open(bool atEnd);
    void close();
    // Reads from the read position to the end of the open file. With `final` (the file will not
    // grow again) an incomplete last line is handed on as well.
    [[nodiscard]] Result drain(const Consumer& consume, bool final);
    // Sets the read position after the last whole unit of the file's current content.
    [[nodiscard]] Result seekToLastUnitEnd();
    // Whether the bytes before the read position are still those that were read there.
    bool tailStillMatches();
    void rememberTail(std::string_view consumed);

    const std::string path_;
    const size_t recordSize_;
    bool skipOnOpen_ = false;

    ScopedFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t offset_ = 0;  // bytes of the open file that were handed on
    uint64_t size_ = 0;
    std::string tail_;          // the last bytes handed on, ending at offset_
    bool nameMissing_ = false;  // the last read found nothing under the path
    bool skippingLine_ = false;  // offset_ lies inside a line too long to be handed on
    Step failedStep_ = Step::kExamine;
};

}  // namespace Agent
