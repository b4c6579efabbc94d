#pragma once

// Synthetic capture input for observer and publisher tests: events encoded with the capture
// library's own encoder and run through its parsers by its test_input engine, so that thread and
// fd state are the library's own, without a kernel.
//
//   TestSupport::SyntheticCapture capture;
//   capture.add(ts, pid, PPME_SYSCALL_EXECVE_19_X, 30, int64_t{0}, "argv0", ...);
//   const auto handled = capture.dispatchTo(*observer);   // like the publisher would
//
// Parameters follow the library's event table for the type exactly: their count, and C types as
// the encoder reads them (int64_t for errno, fd and pid values, uint64_t for 64-bit numbers,
// uint32_t for uid, gid, flags and modes, uint16_t/uint8_t promoted by the call as usual, const
// char* for strings, scap_const_sized_buffer for byte buffers, tuples and addresses). The event
// table is in the library's driver/event_table.c; nulJoined() builds the args/env/cgroups buffers.
// Exit events alone are enough for execve, clone, openat, socket and connect; a close needs its
// enter and exit event, and the fd leaves the table when the next event is parsed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture/publisher/event_observer.h"

class sinsp;
class sinsp_evt;
struct scap_threadinfo;
struct scap_fdinfo;

namespace TestSupport {

class SyntheticCapture {
public:
    SyntheticCapture();
    ~SyntheticCapture();
    SyntheticCapture(const SyntheticCapture&) = delete;
    SyntheticCapture& operator=(const SyntheticCapture&) = delete;

    // Encodes one event of `type` (a PPME_ value) for thread `tid`. A parameter list that the
    // library refuses adds a test failure and returns false.
    bool add(uint64_t ts, int64_t tid, uint16_t type, uint32_t paramCount, ...);

    // A thread that exists before the first event (the engine's process table), zeroed but for
    // its ids; fill further fields through the library's scap_threadinfo.
    scap_threadinfo& addThread(int64_t pid, int64_t tid);
    // An open descriptor of a thread added before, zeroed but for its number.
    scap_fdinfo& addFd(int64_t tid, int64_t fd);

    // A single-threaded process that exists before the first event: its argv[0] (`exe`), its
    // executable's path, arguments, working directory and clone time; further fields through the
    // returned entry.
    scap_threadinfo& addProcess(int64_t pid, const std::string& exe, const std::string& exePath,
                                const std::vector<std::string>& args = {},
                                const std::string& cwd = "/", uint64_t cloneTs = 1000);
    // An open regular file of a thread added before.
    scap_fdinfo& addFileFd(int64_t tid, int64_t fd, const std::string& path, uint32_t openFlags);

    std::size_t eventCount() const;

    // Caps the library's thread table at `size` entries from the first event on, as on a host with
    // more threads than the table holds: an event of a thread that finds no room has none.
    void limitThreadTable(uint32_t size);

    // Opens `inspector` in test mode on a fresh copy of the input (the engine consumes what it is
    // given), so one capture may be opened any number of times. This object must outlive the
    // inspector's reading.
    void open(sinsp& inspector);

    // Runs every event through a fresh inspector and calls `each` with each parsed event.
    void forEach(const std::function<void(sinsp_evt*)>& each);

    // Dispatches as the event publisher does: asks the observer's kind table once (cache in use),
    // then calls handleEvent for each event whose kind is not 0. Returns how often it returned
    // true.
    std::size_t dispatchTo(falco::EventObserver& observer, uint8_t tier = falco::kTierHigh);

    // "a\0b\0": the layout of the args, env and cgroups buffers.
    static std::string nulJoined(const std::vector<std::string>& parts);

private:
    struct Input;
    std::unique_ptr<Input> input_;
};

// An observer for publisher tests: wants the event types that `wanted` gives for a tier, records
// the types it was handed, reports as used the types in `used`, and throws on the types in
// `throwing`. Threads: handed events on the dispatching thread; read from the test's thread.
class RecordingObserver : public falco::EventObserver {
public:
    using Wanted = std::function<std::set<uint16_t>(uint8_t tier)>;

    explicit RecordingObserver(Wanted wanted, std::set<uint16_t> used = {},
                               std::set<uint16_t> throwing = {});

    std::vector<uint32_t> getEventKinds(uint8_t tier, bool useCache) override;
    bool handleEvent(sinsp_evt* event) override;

    // The types handed to handleEvent so far, in order.
    std::vector<uint16_t> handled() const;

private:
    Wanted wanted_;
    std::set<uint16_t> used_;
    std::set<uint16_t> throwing_;
    falco::EventKindCache kinds_;
    mutable std::mutex lock_;  // guards handled_
    std::vector<uint16_t> handled_;
};

}  // namespace TestSupport
