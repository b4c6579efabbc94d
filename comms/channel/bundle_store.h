#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/non_copyable.h"
#include "shared/result.h"
#include "shared/scoped_fd.h"

namespace Agent::Comms {

// A bundle waiting to be sent; a bundle whose first send failed keeps its number.
struct PendingBundle {
    std::string path;
    uint32_t itemCount = 0;
    std::optional<uint64_t> seqnum;
};

// The bundle files on disk as the channel sees them: the finished files that an earlier run left
// in the telemetry cache, and the retirement of a delivered file (deleted, or moved to the audit
// directory, which keeps the newest files moved in this run).
// Threads: retire and settleAuditSetting from the receive thread only; the rest from any thread.
class BundleStore : NonCopyable {
public:
    struct Places {
        std::string cacheDir;  // the telemetry cache
        std::string auditDir;  // where delivered files go when auditing
        // The folder trusted as it is (the installation root), from which the audit folder is
        // opened part by part without following links; empty: the audit folder's parent.
        std::string anchor;
    };

    static constexpr size_t kMaxAudited = 240;
    static constexpr int kMinItems = 1;
    static constexpr int kMaxItems = 19999;
    // parseBundleFileName's codes: no count in the name, or a count out of range.
    static constexpr int kNoCount = -1;
    static constexpr int kCountOutOfRange = 22;

    // `auditSetting` answers whether delivered files are kept for audit; it is asked once, at the
    // first retirement.
    BundleStore(Places places, std::function<bool()> auditSetting);

    const std::string& cacheDir() const { return places_.cacheDir; }

    // The item count of a finished bundle name "<anything>_<count>.dat" (count 1..19999), with
    // the path in `directory`.
    [[nodiscard]] static Result parseBundleFileName(const std::string& name,
                                                    const std::string& directory,
                                                    PendingBundle& out);

    // Finished bundle files of `directory` in name order (the order of creation); other ".dat"
    // files are removed, open ones (".dat_") left alone.
    static std::vector<PendingBundle> scanBundleDir(const std::string& directory);

    // Removes a file; empty text when it is gone (or was never there), else the error's text.
    static std::string removeFile(const std::string& path);

    // Reads the audit setting unless it was read already; the first acknowledgement fixes it for
    // the run.
    void settleAuditSetting();

    // A delivered bundle's file: removed, or moved to the audit directory.
    void retire(const std::string& path);

    // Sent bundles that an older run kept in a folder open to others: the folder is otherwise made
    // private only when the next bundle moves in, which may be never in this run.
    void restrictAuditDir() const;

private:
    // Opens the audit folder as one of the agent's own (a planted entry in its place is moved
    // aside, with a log line).
    Result openAuditDir(ScopedFd& directoryFd) const;
    void moveToAudit(const std::string& path);
    void trimAuditDir(const std::string& name, size_t maximum);

    const Places places_;
    const std::function<bool()> auditSetting_;
    std::optional<bool> auditSent_;         // read at the first retirement
    std::deque<std::string> auditedNames_;  // files moved in this run, oldest first
};

}  // namespace Agent::Comms
