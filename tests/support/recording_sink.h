#pragma once

// A TelemetrySink that keeps every record posted to it, for tests of the code that posts.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/telemetry_sink.h"
#include "records/auth_event_data.h"
#include "records/process_event_data.h"

namespace TestSupport {

// Threads: posted to from any thread; read from the test's thread.
class RecordingSink : public TelemetrySink {
public:
    RecordingSink() = default;
    virtual ~RecordingSink() = default;
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    void postTelemetry(std::shared_ptr<abschema::TelemData> record) override;
    void postSerialized(const std::string& bytes, int type) override;

    // A copy of the records posted so far, in order.
    std::vector<std::shared_ptr<abschema::TelemData>> records() const;
    std::vector<std::pair<int, std::string>> serialized() const;
    // The records posted so far as process records, in order; any other record adds a test
    // failure and is left out.
    std::vector<std::shared_ptr<abschema::ProcessEventData>> processRecords() const;
    // The same for authentication records, and the user names of those records in order.
    std::vector<std::shared_ptr<abschema::AuthEventData>> authRecords() const;
    std::vector<std::string> authUsernames() const;

    // Waits until at least `count` records were posted; false when the time ran out first.
    bool waitForRecords(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;  // guards records_ and serialized_
    mutable std::condition_variable posted_;
    std::vector<std::shared_ptr<abschema::TelemData>> records_;
    std::vector<std::pair<int, std::string>> serialized_;
};

}  // namespace TestSupport
