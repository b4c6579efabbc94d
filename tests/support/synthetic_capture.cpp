/*
 * Collects encoded events, pre-existing threads and their descriptors. Each open copies them into
 * a fresh Run whose arrays the test_input engine reads and consumes. forEach drives an inspector
 * over one run until the engine reports its input used up, and dispatchTo filters by the
 * observer's kind table before calling handleEvent. RecordingObserver builds its kind table from
 * the wanted callback through its cache, logs each type it is handed, and reports or throws
 * according to its two sets.
 */
#include "tests/support/synthetic_capture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include <libscap/engine/test_input/scap_test.h>
#include <libscap/scap.h>
#include <libsinsp/sinsp.h>

namespace TestSupport {

namespace {

// Events from the encoder are released with std::free rather than delete.
struct FreeDeleter {
    void operator()(scap_evt* event) const { std::free(event); }
};

// One open's copy of the input; the engine advances `data` as it reads.
struct Run {
    // Pointers into Input::events, not owned, so a run is only valid while the Input that made it
    // lives.
    std::vector<ppm_evt_hdr*> events;
    std::vector<scap_threadinfo> threads;
    // One entry per thread, in the order of threads, each pointing into the matching vector of
    // fds.
    std::vector<scap_test_fdinfo_data> fdData;
    std::vector<std::vector<scap_fdinfo>> fds;
    scap_test_input_data data{};
};

}  // namespace

struct SyntheticCapture::Input {
    std::vector<std::unique_ptr<scap_evt, FreeDeleter>> events;
    // A deque, so the references that addThread and addProcess return stay valid as more threads
    // are added.
    std::deque<scap_threadinfo> threads;
    std::map<int64_t, std::deque<scap_fdinfo>> fds;  // by thread id
    // A list, so an earlier run keeps its address, and the pointers the engine holds into it, when
    // another open appends a run.
    std::list<Run> runs;                             // kept while an inspector may read them
    std::optional<uint32_t> threadTableLimit;        // the library's own when unset
};

SyntheticCapture::SyntheticCapture() : input_(std::make_unique<Input>()) {}
SyntheticCapture::~SyntheticCapture() = default;

bool SyntheticCapture::add(uint64_t ts, int64_t tid, uint16_t type, uint32_t paramCount, ...) {
    char error[SCAP_LASTERR_SIZE] = {};
    va_list args;
    va_start(args, paramCount);
    scap_evt* event = scap_create_event_v(error, ts, static_cast<uint64_t>(tid),
                                          static_cast<ppm_event_code>(type), paramCount, args);
    va_end(args);
    if (event == nullptr) {
        ADD_FAILURE() << "event type " << type << " not encoded: " << error;
        return false;
    }
    input_->events.emplace_back(event);
    return true;
}

scap_threadinfo& SyntheticCapture::addThread(int64_t pid, int64_t tid) {
    scap_threadinfo& thread = input_->threads.emplace_back();
    thread = scap_threadinfo{};
    thread.pid = static_cast<uint64_t>(pid);
    thread.tid = static_cast<uint64_t>(tid);
    return thread;
}

scap_fdinfo& SyntheticCapture::addFd(int64_t tid, int64_t fd) {
    scap_fdinfo& info = input_->fds[tid].emplace_back();
    info = scap_fdinfo{};
    info.fd = fd;
    return info;
}

scap_threadinfo& SyntheticCapture::addProcess(int64_t pid, const std::string& exe,
                                              const std::string& exePath,
                                              const std::vector<std::string>& args,
                                              const std::string& cwd, uint64_t cloneTs) {
    scap_threadinfo& thread = addThread(pid, pid);
    // Parent thread id 1, so the process appears as a child of pid 1.
    thread.ptid = 1;
    thread.clone_ts = cloneTs;
    // addThread zeroed the entry, and copying at most size-1 bytes keeps the last byte as the
    // terminator, so a longer name is cut instead of overrunning.
    std::strncpy(thread.exe, exe.c_str(), sizeof(thread.exe) - 1);
    std::strncpy(thread.comm, exe.c_str(), sizeof(thread.comm) - 1);
    std::strncpy(thread.exepath, exePath.c_str(), sizeof(thread.exepath) - 1);
    const std::string joined = nulJoined(args);
    // For args {"ls","-l"} the joined buffer is "ls\0-l\0", 6 bytes. Longer input is cut to the
    // field size minus one, and args_len records the length kept.
    const std::size_t length = std::min(joined.size(), sizeof(thread.args) - 1);
    std::memcpy(thread.args, joined.data(), length);
    thread.args_len = static_cast<uint16_t>(length);
    std::strncpy(thread.cwd, cwd.c_str(), sizeof(thread.cwd) - 1);
    return thread;
}

scap_fdinfo& SyntheticCapture::addFileFd(int64_t tid, int64_t fd, const std::string& path,
                                         uint32_t openFlags) {
    scap_fdinfo& info = addFd(tid, fd);
    info.type = SCAP_FD_FILE_V2;
    info.info.regularinfo.open_flags = openFlags;
    char* name = info.info.regularinfo.fname;
    std::strncpy(name, path.c_str(), sizeof(info.info.regularinfo.fname) - 1);
    return info;
}

std::size_t SyntheticCapture::eventCount() const { return input_->events.size(); }

void SyntheticCapture::limitThreadTable(uint32_t size) { input_->threadTableLimit = size; }

void SyntheticCapture::open(sinsp& inspector) {
    // Each open appends its own Run, so an inspector opened earlier keeps reading its own copy.
    // Runs are freed only with the capture.
    Run& run = input_->runs.emplace_back();
    for (const auto& event : input_->events) {
        run.events.push_back(event.get());
    }
    run.threads.assign(input_->threads.begin(), input_->threads.end());
    for (const scap_threadinfo& thread : run.threads) {
        const auto found = input_->fds.find(static_cast<int64_t>(thread.tid));
        // Each thread gets an entry, empty when it has no descriptors, so fdData lines up index by
        // index with threads.
        run.fds.emplace_back();
        if (found != input_->fds.end()) {
            run.fds.back().assign(found->second.begin(), found->second.end());
        }
    }
    for (const auto& fds : run.fds) {
        run.fdData.push_back(scap_test_fdinfo_data{fds.data(), fds.size()});
    }
    run.data.events = run.events.data();
    run.data.event_count = run.events.size();
    run.data.threads = run.threads.data();
    run.data.thread_count = run.threads.size();
    run.data.fdinfo_data = run.fdData.data();
    // The engine reads the run's arrays in place, and later add calls change only Input, not this
    // run.
    inspector.open_test_input(&run.data, SINSP_MODE_TEST);
    // The limit is applied after the open, to the opened inspector's thread manager.
    if (input_->threadTableLimit) {
        inspector.m_thread_manager->set_max_thread_table_size(*input_->threadTableLimit);
    }
}

void SyntheticCapture::forEach(const std::function<void(sinsp_evt*)>& each) {
    sinsp inspector;
    open(inspector);
    const scap_test_input_data& data = input_->runs.back().data;
    // The engine answers "time-out" once its input is used up; a generous cap guards against a
    // library that keeps producing events of its own.
    for (std::size_t turns = 0; turns < 16 * (input_->events.size() + 16); ++turns) {
        sinsp_evt* event = nullptr;
        const int32_t result = inspector.next(&event);
        if (result == SCAP_SUCCESS) {
            each(event);
        } else if (result == SCAP_TIMEOUT && data.event_count == 0) {
            break;
        } else if (result != SCAP_TIMEOUT && result != SCAP_FILTERED_EVENT) {
            ADD_FAILURE() << "the inspector failed with " << result << ": "
                          << inspector.getlasterr();
            break;
        }
    }
    inspector.close();
}

std::size_t SyntheticCapture::dispatchTo(falco::EventObserver& observer, uint8_t tier) {
    // The table is indexed by event type. A type beyond its length or with kind 0 is skipped
    // without calling handleEvent.
    const std::vector<uint32_t> kinds = observer.getEventKinds(tier, true);
    std::size_t used = 0;
    forEach([&](sinsp_evt* event) {
        const uint16_t type = event->get_type();
        if (type < kinds.size() && kinds[type] != 0 && observer.handleEvent(event)) {
            ++used;
        }
    });
    return used;
}

std::string SyntheticCapture::nulJoined(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        joined += part;
        joined += '\0';
    }
    return joined;
}

RecordingObserver::RecordingObserver(Wanted wanted, std::set<uint16_t> used,
                                     std::set<uint16_t> throwing)
    : wanted_(std::move(wanted)), used_(std::move(used)), throwing_(std::move(throwing)) {}

std::vector<uint32_t> RecordingObserver::getEventKinds(uint8_t tier, bool useCache) {
    return kinds_.get(tier, useCache, [&] {
        // The table has kEventTypeCount zeros with a 1 at each type wanted for the tier; at()
        // throws for a wanted type outside the table.
        std::vector<uint32_t> kinds(falco::kEventTypeCount, 0);
        for (const uint16_t type : wanted_(tier)) {
            kinds.at(type) = 1;
        }
        return kinds;
    });
}

bool RecordingObserver::handleEvent(sinsp_evt* event) {
    const uint16_t type = event->get_type();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The type is recorded before the throw check, so a throwing type still appears in
        // handled().
        handled_.push_back(type);
    }
    if (throwing_.count(type) != 0) {
        throw std::runtime_error("observer failure for the test");
    }
    // A type that is in both used_ and throwing_ throws and is never reported as used.
    return used_.count(type) != 0;
}

std::vector<uint16_t> RecordingObserver::handled() const {
    // Returns a copy taken under the lock, so the test thread gets a snapshot while dispatch may
    // still append.
    std::lock_guard<std::mutex> guard(lock_);
    return handled_;
}

}  // namespace TestSupport
