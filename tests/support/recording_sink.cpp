#include "tests/support/recording_sink.h"

#include <gtest/gtest.h>

namespace TestSupport {

void RecordingSink::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    posted_.notify_all();
}

void RecordingSink::postSerialized(const std::string& bytes, int type) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serialized_.emplace_back(type, bytes);
    }
    posted_.notify_all();
}

std::vector<std::shared_ptr<abschema::TelemData>> RecordingSink::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::pair<int, std::string>> RecordingSink::serialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serialized_;
}

std::vector<std::shared_ptr<abschema::ProcessEventData>> RecordingSink::processRecords() const {
    std::vector<std::shared_ptr<abschema::ProcessEventData>> processes;
    for (const auto& record : records()) {
        abschema::ProcessEventData* process = record->asProcessEvent();
        EXPECT_NE(process, nullptr);
        if (process != nullptr) {
            processes.emplace_back(record, process);
        }
    }
    return processes;
}

bool RecordingSink::waitForRecords(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

}  // namespace TestSupport
