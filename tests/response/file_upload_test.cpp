#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/file_upload_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/upload/file_upload_impl.h"
#include "tests/response/fake_upload_service.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::FakeExchange;
using TestSupport::FakeReply;

const std::string kNew =
    R"({"status":"new","bucket":"b","key":"k","URLs":["https://s/part"],"IsMultiPart":false})";

// The request id named in a "/request" body.
std::string requestIdOf(const std::string& body) {
    const std::string marker = "\"request_id\":\"";
    const size_t at = body.find(marker);
    return at == std::string::npos ? "" : body.substr(at + marker.size(), 3);
}

class FileUploadTest : public ::testing::Test {
protected:
    std::shared_ptr<FileUpload::UploadRequest> request(const std::string& id) {
        TestSupport::writeWholeFile(dir_ / id, "content of " + id);
        auto request = std::make_shared<FileUpload::UploadRequest>();
        request->token = "secret-token";
        request->requestId = id;
        request->type = "file";
        request->path = (dir_ / id).string();
        request->serviceUrl = "https://up.example/fr";
        request->reason = "why";
        return request;
    }

    // An order for `path` as it stands, with a three-letter id.
    static std::shared_ptr<FileUpload::UploadRequest> requestFor(
        const std::string& id, const std::filesystem::path& path) {
        auto request = std::make_shared<FileUpload::UploadRequest>();
        request->token = "secret-token";
        request->requestId = id;
        request->type = "file";
        request->path = path.string();
        request->serviceUrl = "https://up.example/fr";
        request->reason = "why";
        return request;
    }

    // A sparse file of `size` bytes: large on paper, no disk and no time to make.
    std::filesystem::path sparseFile(const std::string& name, uint64_t size) {
        const std::filesystem::path path = dir_ / name;
        TestSupport::writeWholeFile(path, "x");
        std::filesystem::resize_file(path, size);
        return path;
    }

    // Answers every request as new, except those of `storedId`, which the service has already.
    void answerNormally(const std::string& storedId = "") {
        service_.answer = [storedId](const FakeExchange& exchange) {
            if (exchange.url.size() > 8 &&
                exchange.url.rfind("/request") == exchange.url.size() - 8) {
                if (!storedId.empty() && requestIdOf(exchange.body) == storedId) {
                    return FakeReply{200, R"({"status":"uploaded"})", {}};
                }
                return FakeReply{200, kNew, {}};
            }
            return FakeReply{};
        };
    }

    std::vector<std::string> requestedIds() const {
        std::vector<std::string> ids;
        for (const FakeExchange& exchange : service_.exchangesTo("/request")) {
            ids.push_back(requestIdOf(exchange.body));
        }
        return ids;
    }

    TestSupport::TempDir dir_;
    TestSupport::FakeUploadService service_;
    TestSupport::RecordingSink sink_;
    TestSupport::CountingDiagnostics diagnostics_;
};

TEST_F(FileUploadTest, OrdersAreUploadedInArrivalOrderAndEachNewUploadIsReported) {
    answerNormally("r-2");
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    for (const char* id : {"r-1", "r-2", "r-3"}) {
        ASSERT_EQ(upload.enqueue(request(id)).code, 0);
    }
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(2));
    upload.stop();

    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
    EXPECT_EQ(service_.exchangesTo("/part").size(), 2u);
    EXPECT_EQ(service_.exchangesTo("/complete").size(), 2u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 2u);
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), 2u);
    const std::string ids[] = {"r-1", "r-3"};
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i]->getType(), Wire::RecordKind::kFileUploadStatus);
        const auto* record = records[i]->asFileUploadStatusEvent();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->requestId, ids[i]);
        EXPECT_EQ(record->path, (dir_ / ids[i]).string());
        EXPECT_EQ(record->status, Wire::EventStatus::kSuccess);
        EXPECT_EQ(record->error, "");
        EXPECT_EQ(record->timestampNs, 0u);
    }
}

TEST_F(FileUploadTest, AtMostThirtyOrdersWait) {
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(upload.enqueue(request("r-" + std::to_string(i))).code, 0);
    }
    const Result refused = upload.enqueue(request("r-x"));
    EXPECT_EQ(refused.code, -1);
    EXPECT_EQ(refused.message, "");
}

TEST_F(FileUploadTest, StopEndsTheUploadUnreportedAndLeavesWaitingOrdersForTheNextStart) {
    std::mutex mutex;
    std::condition_variable changed;
    bool requestSeen = false;
    bool release = false;
    service_.answer = [&](const FakeExchange& exchange) {
        if (requestIdOf(exchange.body) == "r-1") {
            std::unique_lock<std::mutex> lock(mutex);
            requestSeen = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return exchange.url.find("/request") != std::string::npos ? FakeReply{200, kNew, {}}
                                                                  : FakeReply{};
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    for (const char* id : {"r-1", "r-2", "r-3"}) {
        ASSERT_EQ(upload.enqueue(request(id)).code, 0);
    }
    upload.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return requestSeen; }));
    }
    // The stop arrives while the first order's description is on its way.
    std::thread stopper([&] { upload.stop(); });
    // Time for the stop request to be made before the service answers.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopper.join();

    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1"}));
    EXPECT_TRUE(service_.exchangesTo("/part").empty());
    EXPECT_TRUE(service_.exchangesTo("/complete").empty());
    EXPECT_TRUE(sink_.records().empty());
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 0u);

    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(2));
    upload.stop();
    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
}

TEST_F(FileUploadTest, TheAccessTokenNeverReachesTheLog) {
    answerNormally();
    // The service echoes each body it gets, token included, in its answers.
    const auto echo = service_.answer;
    service_.answer = [echo](const FakeExchange& exchange) {
        FakeReply reply = echo(exchange);
        if (exchange.url.find("/request") == std::string::npos) {
            reply.body = exchange.body;
        }
        return reply;
    };
    const auto log = TestSupport::logLinesOf([&] {
        FileUploadImpl upload(sink_, diagnostics_, service_.clients());
        (void)upload.enqueue(request("r-1"));
        upload.start();
        (void)sink_.waitForRecords(1);
        upload.stop();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(":119 {"), std::string::npos) << *log;
    EXPECT_NE(log->find(":153 File Uploaded id:file_upload-r-1 path:'" + (dir_ / "r-1").string() +
                        "' reason:'why'"),
              std::string::npos)
        << *log;
    EXPECT_EQ(log->find("secret-token"), std::string::npos) << *log;
}

TEST_F(FileUploadTest, LinksAndFilesOverTheLimitAreRefusedWithAFailedStatusBeforeAnyExchange) {
    answerNormally();
    const auto small = dir_ / "small";
    TestSupport::writeWholeFile(small, "small content");
    const auto huge = sparseFile("huge", uint64_t{20} << 30);
    std::filesystem::create_symlink(small, dir_ / "link-small");
    std::filesystem::create_symlink(huge, dir_ / "link-huge");
    std::filesystem::create_directory(dir_ / "folder");
    struct Case {
        const char* id;
        std::filesystem::path path;
        const char* error;  // the start of the refusal's message
    };
    const Case cases[] = {
        {"ls1", dir_ / "link-small", "symbolic link refused"},
        {"lh1", dir_ / "link-huge", "symbolic link refused"},
        {"hg1", huge, "file of 21474836480 bytes is over the limit of 1073741824"},
        {"dr1", dir_ / "folder", "not a regular file"},
        {"rl1", "small", "path not absolute"},
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    for (const Case& c : cases) {
        ASSERT_TRUE(upload.enqueue(requestFor(c.id, c.path)).ok());
    }
    ASSERT_TRUE(upload.enqueue(requestFor("ok1", small)).ok());
    const auto started = std::chrono::steady_clock::now();
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(std::size(cases) + 1));
    // Nothing of the 20 GiB was read: hashing it would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    upload.stop();

    EXPECT_EQ(requestedIds(), std::vector<std::string>{"ok1"});
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto* record = records[i]->asFileUploadStatusEvent();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->requestId, cases[i].id);
        EXPECT_EQ(record->path, cases[i].path.string());
        EXPECT_EQ(record->status, Wire::EventStatus::kFailed);
        EXPECT_EQ(record->error.rfind(cases[i].error, 0), 0u) << record->error;
    }
    EXPECT_EQ(records.back()->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 1u);
}

TEST_F(FileUploadTest, TheSizeLimitIsASetting) {
    answerNormally();
    TestSupport::writeWholeFile(dir_ / "ten", "0123456789");
    TestSupport::writeWholeFile(dir_ / "nine", "012345678");
    FileUploadImpl upload(sink_, diagnostics_, service_.clients(), FileUploadImpl::Settings{9});
    ASSERT_TRUE(upload.enqueue(requestFor("ten", dir_ / "ten")).ok());
    ASSERT_TRUE(upload.enqueue(requestFor("nin", dir_ / "nine")).ok());
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(2));
    upload.stop();
    const auto records = sink_.records();
    EXPECT_EQ(records[0]->asFileUploadStatusEvent()->status, Wire::EventStatus::kFailed);
    EXPECT_EQ(records[0]->asFileUploadStatusEvent()->error,
              "file of 10 bytes is over the limit of 9");
    EXPECT_EQ(records[1]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
}

TEST_F(FileUploadTest, AShortOrderPassesALargeUploadBetweenItsParts) {
    const auto big = sparseFile("big", 12 << 20);
    const auto small = dir_ / "sml";
    TestSupport::writeWholeFile(small, "small content");
    std::mutex mutex;
    std::condition_variable changed;
    bool firstPartSeen = false;
    bool release = false;
    service_.answer = [&](const FakeExchange& exchange) {
        if (exchange.url.find("/request") != std::string::npos) {
            if (requestIdOf(exchange.body) == "big") {
                return FakeReply{200,
                                 R"({"status":"new","bucket":"b","key":"k","URLs":)"
                                 R"(["https://s/big1","https://s/big2"],"IsMultiPart":true,)"
                                 R"("part_size":7340032})",
                                 {}};
            }
            return FakeReply{200, kNew, {}};
        }
        if (exchange.url == "https://s/big1") {
            // The first part is on its way when the short order arrives.
            std::unique_lock<std::mutex> lock(mutex);
            firstPartSeen = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return FakeReply{200, "", {{"ETag", "\"e\""}}};
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    ASSERT_TRUE(upload.enqueue(requestFor("big", big)).ok());
    upload.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return firstPartSeen; }));
    }
    ASSERT_TRUE(upload.enqueue(requestFor("sml", small)).ok());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(sink_.waitForRecords(2));
    upload.stop();

    std::vector<std::string> urls;
    for (const FakeExchange& exchange : service_.exchanges()) {
        urls.push_back(exchange.url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"https://up.example/fr/request", "https://s/big1",
                                              "https://up.example/fr/request", "https://s/part",
                                              "https://up.example/fr/complete", "https://s/big2",
                                              "https://up.example/fr/complete"}));
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->asFileUploadStatusEvent()->requestId, "sml");
    EXPECT_EQ(records[1]->asFileUploadStatusEvent()->requestId, "big");
    EXPECT_EQ(records[1]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
}

TEST_F(FileUploadTest, AServiceAnswerCannotMakeALogLineOfItsOwn) {
    service_.answer = [](const FakeExchange&) {
        return FakeReply{
            200,
            std::string(
                R"({"failure_reason":"line1\n2026-01-01 00:00:00.000 E [T:1] FORGED\u0000x"})"),
            {}};
    };
    const auto log = TestSupport::logLinesOf([&] {
        FileUploadImpl upload(sink_, diagnostics_, service_.clients());
        (void)upload.enqueue(request("r-1"));
        upload.start();
        std::this_thread::sleep_for(300ms);
        upload.stop();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(
        *log, 'E', ":130 -1 line1\\n2026-01-01 00:00:00.000 E [T:1] FORGED\\0x"))
        << *log;
    EXPECT_EQ(log->find("\n2026-01-01 00:00:00.000"), std::string::npos);
    EXPECT_EQ(log->find('\0'), std::string::npos);
}

}  // namespace
