/*
 * Stores every posted record and serialized payload under one mutex and signals a condition
 * variable after each post, so the test thread can copy them out or wait for a record count. The
 * typed views are built from the copy that records() takes.
 */
#include "tests/support/recording_sink.h"

#include <gtest/gtest.h>

namespace TestSupport {

void RecordingSink::postTelemetry(std::shared_ptr<abschema::TelemData> record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    // The notify comes after the lock is released, so a woken waiter can take the mutex at once. A
    // post made between waits is not lost because the wait predicate rereads records_.size().
    posted_.notify_all();
}

void RecordingSink::postSerialized(const std::string& bytes, int type) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serialized_.emplace_back(type, bytes);
    }
    // Serialized posts also wake waiters, but waitForRecords counts only records_, so such a
    // waiter goes back to sleep.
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
            // This uses the aliasing shared_ptr constructor: the view shares ownership of the
            // whole record while pointing at its process part, so the record stays alive as long
            // as the view does.
            processes.emplace_back(record, process);
        }
    }
    return processes;
}

std::vector<std::shared_ptr<abschema::AuthEventData>> RecordingSink::authRecords() const {
    std::vector<std::shared_ptr<abschema::AuthEventData>> auths;
    for (const auto& record : records()) {
        abschema::AuthEventData* auth = record->asAuthEvent();
        EXPECT_NE(auth, nullptr) << "a record of kind " << record->getType();
        if (auth != nullptr) {
            auths.emplace_back(record, auth);
        }
    }
    return auths;
}

std::vector<std::string> RecordingSink::authUsernames() const {
    std::vector<std::string> names;
    for (const auto& auth : authRecords()) {
        names.push_back(auth->username);
    }
    return names;
}

bool RecordingSink::waitForRecords(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any waiting, so a count already reached returns true at
    // once; a count of 0 always succeeds.
    return posted_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

}  // namespace TestSupport
