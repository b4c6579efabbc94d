#include "capture/process/gone_process_sweep.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "capture/process/capture_exec_history.h"
#include "capture/process/process_info_cache.h"
#include "shared/clock.h"

namespace falco {

GoneProcessSweep::GoneProcessSweep(CaptureExecHistory& history, ProcessInfoCache& cache,
                                   const Agent::Clock& clock, std::string procDir)
    : history_(history), cache_(cache), clock_(clock), procDir_(std::move(procDir)) {}

GoneProcessSweep& GoneProcessSweep::instance() {
    static GoneProcessSweep sweep(*CaptureExecHistory::instance(), ProcessInfoCache::instance(),
                                  Agent::Clock::system());
    return sweep;
}

uint64_t GoneProcessSweep::now() const { return history_.now(); }

void GoneProcessSweep::readThrough(uint64_t time) { history_.readThrough(time); }

void GoneProcessSweep::dropsCountedThrough(uint64_t time) {
    history_.dropsCountedThrough(time);
    if (sweepsLeft_ > 0 && clock_.monotonicNs() >= nextSweepAt_) {
        sweep();
    }
}

void GoneProcessSweep::eventsLost(uint64_t from, uint64_t to) {
    history_.eventsLost(from, to);
    sweepsLeft_ = kSweepsAfterLoss;
}

bool GoneProcessSweep::namesTheCapturesProcesses(const std::string& procDir) {
    // The kernel gives the first pid namespace this fixed inode number, and its probe names
    // processes by their ids there. "self" is there only where the reader is seen, and names the
    // reader's own namespace: so the file system is the first namespace's, and the reader in it.
    constexpr ino_t kFirstPidNamespaceInode = 0xEFFFFFFCU;
    struct stat status {};
    return ::stat((procDir + "/self/ns/pid").c_str(), &status) == 0 &&
           status.st_ino == kFirstPidNamespaceInode;
}

bool GoneProcessSweep::isGone(const std::string& procDir, int64_t id,
                              const std::set<uint32_t>& listed) {
    if (id < 1 || listed.count(static_cast<uint32_t>(id)) != 0) {
        return false;
    }
    // The listing names processes only (and may have ended early): a thread, or a process the
    // listing missed, still has its directory.
    struct stat status {};
    return ::stat((procDir + "/" + std::to_string(id)).c_str(), &status) != 0 && errno == ENOENT;
}

void GoneProcessSweep::sweep() {
    --sweepsLeft_;
    nextSweepAt_ = clock_.monotonicNs() + kSweepEveryNs;
    if (!namesTheCapturesProcesses(procDir_)) {
        return;
    }
    ++sweepsRun_;
    // The loop reads here, so no process it has yet to read of joins either table meanwhile;
    // one added from elsewhere after this time is left alone.
    const uint64_t before = history_.now();
    const std::set<uint32_t> listed = ProcessInfoCache::listLivePids(procDir_);
    const auto gone = [this, &listed](int64_t id) { return isGone(procDir_, id, listed); };
    cache_.sweepGone(before, gone);
    // Taken after every look: each process looked at had gone by then.
    history_.endGone(gone, history_.now());
}

}  // namespace falco
