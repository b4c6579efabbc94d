#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/file_upload_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/upload/file_upload_impl.h"
#include "response/upload/upload_api.h"
#include "tests/response/fake_upload_service.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/held_release.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"
#include "tests/support/text_count.h"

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
        return requestFor(id, dir_ / id);
    }

    // Runs order "r-1" through an upload service that `service` answers, until its status is in
    // `sink`.
    void uploadOne(TestSupport::FakeUploadService& service, TestSupport::RecordingSink& sink) {
        FileUploadImpl upload(sink, diagnostics_, service.clients());
        (void)upload.enqueue(request("r-1"));
        upload.start();
        (void)sink.waitForRecords(1);
        upload.stop();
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

    // Starts `upload` and gives the kernel id of the worker thread that the start made.
    static pid_t startedWorker(FileUploadImpl& upload) {
        const std::vector<pid_t> before = TestSupport::threadIds();
        upload.start();
        for (const pid_t id : TestSupport::threadIds()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) {
                return id;
            }
        }
        ADD_FAILURE() << "the start made no thread";
        return 0;
    }

    // Queues orders r-1, r-2 and r-3 and starts `upload`; returns once r-1's description, which
    // the service's answer holds, is on its way.
    void startWithTheFirstOfThreeHeld(FileUploadImpl& upload,
                                      TestSupport::HeldRelease& description) {
        for (const char* id : {"r-1", "r-2", "r-3"}) {
            ASSERT_EQ(upload.enqueue(request(id)).code, 0);
        }
        upload.start();
        ASSERT_TRUE(description.waitUntilHeld(60s));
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

TEST_F(FileUploadTest, OrdersAreUploadedInArrivalOrderAndEachIsReported) {
    answerNormally("r-2");
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    for (const char* id : {"r-1", "r-2", "r-3"}) {
        ASSERT_EQ(upload.enqueue(request(id)).code, 0);
    }
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(3));
    upload.stop();

    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
    EXPECT_EQ(service_.exchangesTo("/part").size(), 2u);
    EXPECT_EQ(service_.exchangesTo("/complete").size(), 2u);
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 2u);
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), 3u);
    const struct {
        const char* id;
        int32_t status;
        const char* error;
    } expected[] = {
        {"r-1", Wire::EventStatus::kSuccess, ""},
        // The service holds that file already: the order is settled, and said to be so.
        {"r-2", Wire::EventStatus::kFileAlreadyUploaded, "request: upload_status=uploaded"},
        {"r-3", Wire::EventStatus::kSuccess, ""},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i]->getType(), Wire::RecordKind::kFileUploadStatus);
        const auto* record = records[i]->asFileUploadStatusEvent();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->requestId, expected[i].id);
        EXPECT_EQ(record->path, (dir_ / expected[i].id).string());
        EXPECT_EQ(record->status, expected[i].status);
        EXPECT_EQ(record->error, expected[i].error);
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
    // The order left out is answered at once; the thirty that wait are not.
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), 1u);
    const auto* record = records[0]->asFileUploadStatusEvent();
    EXPECT_EQ(record->requestId, "r-x");
    EXPECT_EQ(record->path, (dir_ / "r-x").string());
    EXPECT_EQ(record->status, Wire::EventStatus::kFailed);
    EXPECT_EQ(record->error, "queue: 30 orders wait already");

    answerNormally();
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(31));
    upload.stop();
    EXPECT_EQ(requestedIds().size(), 30u);
}

// An order that the channel refused (a text over its bound) is answered with a failed status that
// says why, and nothing of it is read, queued or sent.
TEST_F(FileUploadTest, ARefusedOrderIsAnsweredAtOnceAndNeverQueued) {
    auto order = request("r-1");
    order->refusal = "request_id of 300 bytes over the bound of 256";
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    const Result result = upload.enqueue(order);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, order->refusal);
    const auto records = sink_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->asFileUploadStatusEvent()->status, Wire::EventStatus::kFailed);
    EXPECT_EQ(records[0]->asFileUploadStatusEvent()->error,
              "order: request_id of 300 bytes over the bound of 256");
    // An order queued behind it is served: the refused one was never waiting before it.
    answerNormally();
    ASSERT_TRUE(upload.enqueue(request("r-2")).ok());
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(2));
    upload.stop();
    EXPECT_EQ(requestedIds(), std::vector<std::string>{"r-2"});
    const auto after = sink_.records();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]->asFileUploadStatusEvent()->requestId, "r-2");
    EXPECT_EQ(after[1]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
}

// Every step that can fail after the order was taken ends it with exactly one failed status that
// names the step and the reason; the worker goes on with the next order.
TEST_F(FileUploadTest, EveryFailingStepEndsTheOrderWithOneFailedStatus) {
    const std::string twoParts =
        R"({"status":"new","bucket":"b","key":"k","URLs":["https://s/p1","https://s/p2"],)"
        R"("IsMultiPart":true,"part_size":8})";
    const struct {
        const char* what;
        std::function<FakeReply(const FakeExchange&)> answer;
        std::string error;
        size_t exchanges;
    } cases[] = {
        {"request refused",
         [](const FakeExchange&) {
             return FakeReply{500, "busy", {}};
         },
         "request: request_resp: {500} busy", 1},
        // Only 200 is an answer: another success status is a refusal, whatever its body says.
        {"request answered 201",
         [](const FakeExchange&) {
             return FakeReply{201, kNew, {}};
         },
         "request: request_resp: {201} " + kNew, 1},
        {"request answered beyond the bound",
         [](const FakeExchange&) {
             return FakeReply{200, std::string(kMaxUploadAnswerBytes + 1, ' '), {}};
         },
         "request: answer of more than " + std::to_string(kMaxUploadAnswerBytes) + " bytes", 1},
        {"request answered with nonsense",
         [](const FakeExchange&) {
             return FakeReply{200, "<html>", {}};
         },
         "request: invalid json", 1},
        {"request answered pending",
         [](const FakeExchange&) {
             return FakeReply{200, R"({"status":"pending"})", {}};
         },
         "request: upload_status=pending", 1},
        {"second part refused",
         [twoParts](const FakeExchange& exchange) {
             if (exchange.url.find("/request") != std::string::npos) {
                 return FakeReply{200, twoParts, {}};
             }
             return exchange.url == "https://s/p2" ? FakeReply{403, "denied", {}}
                                                   : FakeReply{200, "", {{"ETag", "\"e\""}}};
         },
         "parts: part 2 answered 403", 3},
        {"part without its ETag",
         [twoParts](const FakeExchange& exchange) {
             return exchange.url.find("/request") != std::string::npos
                        ? FakeReply{200, twoParts, {}}
                        : FakeReply{200, "", {}};
         },
         "parts: missing etag header", 2},
        {"part answered 201",
         [](const FakeExchange& exchange) {
             return exchange.url.find("/request") != std::string::npos
                        ? FakeReply{200, kNew, {}}
                        : FakeReply{201, "", {}};
         },
         "parts: part 1 answered 201", 2},
        {"completion answered 204",
         [](const FakeExchange& exchange) {
             if (exchange.url.find("/request") != std::string::npos) {
                 return FakeReply{200, kNew, {}};
             }
             return exchange.url.find("/complete") != std::string::npos ? FakeReply{204, "", {}}
                                                                        : FakeReply{};
         },
         "complete: complete_resp: {204} ", 3},
        {"completion refused",
         [](const FakeExchange& exchange) {
             if (exchange.url.find("/request") != std::string::npos) {
                 return FakeReply{200, kNew, {}};
             }
             return exchange.url.find("/complete") != std::string::npos
                        ? FakeReply{500, "lost it", {}}
                        : FakeReply{};
         },
         "complete: complete_resp: {500} lost it", 3},
    };
    for (const auto& c : cases) {
        TestSupport::FakeUploadService service;
        TestSupport::RecordingSink sink;
        service.answer = c.answer;
        FileUploadImpl upload(sink, diagnostics_, service.clients());
        // Ten bytes: two parts of eight when the service splits the file. The second order,
        // served once the first has ended, shows that the first left nothing more behind.
        TestSupport::writeWholeFile(dir_ / "ten", "0123456789");
        ASSERT_TRUE(upload.enqueue(requestFor("r-1", dir_ / "ten")).ok());
        ASSERT_TRUE(upload.enqueue(requestFor("r-2", dir_ / "ten")).ok());
        upload.start();
        ASSERT_TRUE(sink.waitForRecords(2)) << c.what;
        upload.stop();
        const auto records = sink.records();
        ASSERT_EQ(records.size(), 2u) << c.what;
        const auto* record = records[0]->asFileUploadStatusEvent();
        EXPECT_EQ(record->requestId, "r-1") << c.what;
        EXPECT_EQ(record->status, Wire::EventStatus::kFailed) << c.what;
        EXPECT_EQ(record->error, c.error) << c.what;
        EXPECT_EQ(records[1]->asFileUploadStatusEvent()->requestId, "r-2") << c.what;
        // The first order's exchanges are those before the second order's description.
        const auto exchanges = service.exchanges();
        size_t first = 0;
        while (first < exchanges.size() && requestIdOf(exchanges[first].body) != "r-2") {
            ++first;
        }
        EXPECT_EQ(first, c.exchanges) << c.what;
        EXPECT_EQ(exchanges.size(), 2 * c.exchanges) << c.what;
    }
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 0u);
}

// An empty regular file is uploaded as what it is: one empty part, then the completion.
// Each ending has its own log line: a file the service has already is no error.
TEST_F(FileUploadTest, EachEndingOfAnOrderIsLoggedWithItsOwnLine) {
    const std::function<FakeReply(const FakeExchange&)> answers[] = {
        [](const FakeExchange&) { return FakeReply{200, R"({"status":"uploaded"})", {}}; },
        [](const FakeExchange& exchange) {
            return exchange.url.find("/request") != std::string::npos
                       ? FakeReply{200, kNew, {}}
                       : FakeReply{403, "denied", {}};
        },
        [](const FakeExchange& exchange) {
            if (exchange.url.find("/request") != std::string::npos) {
                return FakeReply{200, kNew, {}};
            }
            return exchange.url.find("/complete") != std::string::npos
                       ? FakeReply{500, "lost it", {}}
                       : FakeReply{};
        },
    };
    const auto log = TestSupport::logLinesOf([&] {
        for (const auto& answer : answers) {
            TestSupport::FakeUploadService service;
            TestSupport::RecordingSink sink;
            service.answer = answer;
            uploadOne(service, sink);
        }
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'D', "25 f417:126 -2 upload_status=uploaded"))
        << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "25 f417:138 -1 part 1 answered 403")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E', "25 f417:147 -1 complete_resp: {500} lost it"))
        << *log;
    EXPECT_EQ(log->find(":130 "), std::string::npos) << *log;
}

// One URL gives one part: a file one byte over it would reach the service cut short, so its order
// is refused before anything is sent, and answered; a file of exactly the part goes whole.
TEST_F(FileUploadTest, AFileOverTheOnePartOfASingleUrlIsRefusedWithNothingSent) {
    answerNormally();
    const auto over = sparseFile("over", kSinglePartBytes + 1);
    const auto fits = sparseFile("fits", kSinglePartBytes);
    ASSERT_EQ(kSinglePartBytes, 10485760u);
    const auto log = TestSupport::logLinesOf([&] {
        FileUploadImpl upload(sink_, diagnostics_, service_.clients());
        ASSERT_TRUE(upload.enqueue(requestFor("ovr", over)).ok());
        ASSERT_TRUE(upload.enqueue(requestFor("fit", fits)).ok());
        upload.start();
        ASSERT_TRUE(sink_.waitForRecords(2));
        upload.stop();

        const auto records = sink_.records();
        ASSERT_EQ(records.size(), 2u);
        const auto* refused = records[0]->asFileUploadStatusEvent();
        EXPECT_EQ(refused->requestId, "ovr");
        EXPECT_EQ(refused->status, Wire::EventStatus::kFailed);
        EXPECT_EQ(refused->error, "parts: the parts hold 10485760 of 10485761 bytes");
        EXPECT_EQ(records[1]->asFileUploadStatusEvent()->requestId, "fit");
        EXPECT_EQ(records[1]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
        // The refused order asked the service and nothing more; the next one sent its part whole.
        std::vector<std::string> urls;
        for (const FakeExchange& exchange : service_.exchanges()) {
            urls.push_back(exchange.url + " " + requestIdOf(exchange.body));
        }
        EXPECT_EQ(urls,
                  (std::vector<std::string>{"https://up.example/fr/request ovr",
                                            "https://up.example/fr/request fit", "https://s/part ",
                                            "https://up.example/fr/complete "}));
        const auto parts = service_.exchangesTo("/part");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].body.size(), kSinglePartBytes);
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(TestSupport::countOccurrences(*log, ":165 "), 1u) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'W', "25 1119e:165 10485760")) << *log;
    EXPECT_TRUE(TestSupport::hasLogLine(*log, 'E',
                                        "25 f417:138 -1 the parts hold 10485760 of 10485761 bytes"))
        << *log;
}

TEST_F(FileUploadTest, AnEmptyFileIsUploadedAsAnEmptyFile) {
    answerNormally();
    TestSupport::writeWholeFile(dir_ / "empty", "");
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    ASSERT_TRUE(upload.enqueue(requestFor("emp", dir_ / "empty")).ok());
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(1));
    upload.stop();

    const auto requests = service_.exchangesTo("/request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(R"("file_size":0,)"), std::string::npos);
    EXPECT_NE(requests[0].body.find(R"("unique_hash":"d41d8cd98f00b204e9800998ecf8427e")"),
              std::string::npos);
    const auto parts = service_.exchangesTo("/part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].body, "");
    EXPECT_EQ(service_.exchangesTo("/complete").size(), 1u);
    EXPECT_EQ(sink_.records()[0]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
}

// A second start while the worker runs is logged and changes nothing: one worker serves the
// queue, each order once, and a start after a stop starts it again.
TEST_F(FileUploadTest, ASecondStartLeavesTheOneWorkerServingTheQueue) {
    answerNormally();
    const auto run = TestSupport::logLinesAndResultOf([&] {
        FileUploadImpl upload(sink_, diagnostics_, service_.clients());
        const pid_t worker = startedWorker(upload);
        upload.start();
        for (const char* id : {"r-1", "r-2", "r-3"}) {
            (void)upload.enqueue(request(id));
        }
        (void)sink_.waitForRecords(3, 60s);
        // Once the worker sleeps on the empty queue, it still runs, and the next order is taken
        // without another start.
        const bool idle = TestSupport::waitUntilThreadBlocks(worker, 60s);
        (void)upload.enqueue(request("r-4"));
        (void)sink_.waitForRecords(4, 60s);
        const bool running = idle && upload.isRunning();
        upload.stop();
        const bool stopped = !upload.isRunning();
        upload.start();
        (void)upload.enqueue(request("r-5"));
        (void)sink_.waitForRecords(5, 60s);
        upload.stop();
        std::string ids;
        for (const std::string& id : requestedIds()) {
            ids += id + " ";
        }
        return ids + std::to_string(sink_.records().size()) + (running ? " running" : "") +
               (stopped ? " stopped" : "");
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, "r-1 r-2 r-3 r-4 r-5 5 running stopped");
    EXPECT_EQ(TestSupport::countMatches(run->log, ":189 "), 1u) << run->log;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'D', "25 f417:189 ")) << run->log;
}

// The agent's worker looks at an empty queue twice a second.
TEST(FileUploadSettings, AnIdleWorkerPausesHalfASecond) {
    EXPECT_EQ(FileUploadImpl::kIdlePause, std::chrono::milliseconds(500));
}

// An idle worker looks at the queue twice a second: it spends next to no CPU while nothing waits,
// and an order that arrives meanwhile is taken at its next look.
TEST_F(FileUploadTest, AnIdleWorkerCostsNoCpuAndTakesANewOrderWithinHalfASecond) {
    using Clock = std::chrono::steady_clock;
    answerNormally();
    std::mutex takenMutex;
    Clock::time_point taken{};  // when the last "/request" arrived
    const auto answer = service_.answer;
    service_.answer = [&](const FakeExchange& exchange) {
        if (exchange.url.find("/request") != std::string::npos) {
            std::lock_guard<std::mutex> lock(takenMutex);
            taken = Clock::now();
        }
        return answer(exchange);
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    const pid_t worker = startedWorker(upload);
    ASSERT_NE(worker, 0);

    // Each look that finds nothing ends in one sleep of the worker. A look is seen here by its
    // count of sleeps, at most a few milliseconds late; a loaded host makes the seeing later and
    // the sleeps longer, never shorter.
    struct Look {
        uint64_t sleeps = 0;
        Clock::time_point seen{};
    };
    const auto lookAfter = [worker](uint64_t sleeps) {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const TestSupport::ThreadCost cost = TestSupport::threadCost(worker);
            if (cost.sleeps > sleeps) {
                return Look{cost.sleeps, Clock::now()};
            }
            std::this_thread::sleep_for(1ms);
        }
        return Look{sleeps, Clock::now()};
    };

    const TestSupport::ThreadCost before = TestSupport::threadCost(worker);
    const Look first = lookAfter(before.sleeps);
    Look last = first;
    auto shortest = Clock::duration::max();  // between two looks seen one after the other
    while (last.sleeps < first.sleeps + 6) {
        const Look next = lookAfter(last.sleeps);
        ASSERT_GT(next.sleeps, last.sleeps) << "the idle worker stopped looking";
        if (next.sleeps == last.sleeps + 1) {
            shortest = std::min(shortest, next.seen - last.seen);
        }
        last = next;
    }
    // Six looks never come sooner than six idle pauses apart (the first one seen late shortens
    // the span a little, hence the slack), so the worker never looks more than twice a second.
    const auto span = last.seen - first.seen;
    EXPECT_GE(span / (last.sleeps - first.sleeps), 440ms)
        << std::chrono::duration<double>(span).count() << " s for "
        << last.sleeps - first.sleeps << " looks";
    // Nor much later: a busy host delays some looks, a longer pause delays all of them.
    EXPECT_LT(shortest, 600ms) << std::chrono::duration<double>(shortest).count() << " s";
    EXPECT_LT(TestSupport::threadCost(worker).cpu - before.cpu, 50ms);

    // An order queued just after a look is taken at the next one: within the idle pause and some
    // headroom for a slow wake. The best of a few orders decides, as a busy host can delay any
    // one wake, but a longer pause delays all.
    auto quickest = Clock::duration::max();
    for (int order = 1; order <= 3 && quickest > 750ms; ++order) {
        const Look look = lookAfter(TestSupport::threadCost(worker).sleeps);
        ASSERT_TRUE(upload.enqueue(request("r-" + std::to_string(order))).ok());
        ASSERT_TRUE(sink_.waitForRecords(static_cast<size_t>(order), 60s));
        std::lock_guard<std::mutex> lock(takenMutex);
        quickest = std::min(quickest, taken - look.seen);
    }
    EXPECT_LE(quickest, 750ms) << std::chrono::duration<double>(quickest).count() << " s";
    upload.stop();
}

// A stop that arrives just as the worker takes an order leaves that order waiting with the
// others: it is uploaded after the next start, first, and answered with its status.
TEST_F(FileUploadTest, AnOrderTakenAsTheStopArrivesIsUploadedAfterTheNextStart) {
    answerNormally();
    std::thread stopper;
    std::atomic<bool> armed{true};
    FileUploadImpl* self = nullptr;
    FileUploadImpl::Settings settings;
    settings.afterTake = [&] {
        if (!armed.exchange(false)) {
            return;
        }
        // The stopper can sleep nowhere but in joining this worker: once it sleeps, the stop
        // request was made.
        std::promise<pid_t> stopperId;
        stopper = std::thread([&] {
            stopperId.set_value(TestSupport::currentThreadId());
            self->stop();
        });
        (void)TestSupport::waitUntilThreadBlocks(stopperId.get_future().get(), 60s);
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients(), settings);
    self = &upload;
    struct JoinOnExit {
        std::thread& thread;
        ~JoinOnExit() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joinStopper{stopper};
    for (const char* id : {"r-1", "r-2"}) {
        ASSERT_EQ(upload.enqueue(request(id)).code, 0);
    }
    upload.start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !armed.load() && !upload.isRunning(); }, 60s));
    ASSERT_TRUE(stopper.joinable());
    stopper.join();
    EXPECT_TRUE(service_.exchanges().empty());
    EXPECT_TRUE(sink_.records().empty());

    upload.start();
    ASSERT_EQ(upload.enqueue(request("r-3")).code, 0);
    // r-3 came last: once it is answered, every order before it was served or lost.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const auto& record : sink_.records()) {
                if (record->asFileUploadStatusEvent()->requestId == "r-3") {
                    return true;
                }
            }
            return false;
        },
        60s));
    upload.stop();
    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
    std::vector<std::string> answered;
    for (const auto& record : sink_.records()) {
        const auto* status = record->asFileUploadStatusEvent();
        answered.push_back(status->requestId + " " + std::to_string(status->status));
    }
    const std::string success = " " + std::to_string(Wire::EventStatus::kSuccess);
    EXPECT_EQ(answered, (std::vector<std::string>{"r-1" + success, "r-2" + success, "r-3" + success}));
}

TEST_F(FileUploadTest, StopEndsTheUploadUnreportedAndLeavesWaitingOrdersForTheNextStart) {
    TestSupport::HeldRelease description;
    service_.answer = [&](const FakeExchange& exchange) {
        if (requestIdOf(exchange.body) == "r-1") {
            description.hold();
        }
        return exchange.url.find("/request") != std::string::npos ? FakeReply{200, kNew, {}}
                                                                  : FakeReply{};
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    const TestSupport::ReleaseOnExit releaseOnExit(description);
    ASSERT_NO_FATAL_FAILURE(startWithTheFirstOfThreeHeld(upload, description));
    // The stop arrives while the first order's description is on its way. The stopper can sleep
    // nowhere but in joining the held worker: once it sleeps, the stop request was made.
    std::promise<pid_t> stopperId;
    std::thread stopper([&] {
        stopperId.set_value(TestSupport::currentThreadId());
        upload.stop();
    });
    const bool stopMade = TestSupport::waitUntilThreadBlocks(stopperId.get_future().get(), 60s);
    description.release();
    stopper.join();
    ASSERT_TRUE(stopMade);

    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1"}));
    EXPECT_TRUE(service_.exchangesTo("/part").empty());
    EXPECT_TRUE(service_.exchangesTo("/complete").empty());
    EXPECT_TRUE(sink_.records().empty());
    EXPECT_EQ(diagnostics_.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 0u);

    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(2, 60s));
    upload.stop();
    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-2", "r-3"}));
}

// A clear drops the orders that wait, unanswered, and leaves the upload under way to finish.
TEST_F(FileUploadTest, ClearDropsTheWaitingOrdersAndLeavesTheUploadUnderWay) {
    TestSupport::HeldRelease description;
    answerNormally();
    const auto normal = service_.answer;
    service_.answer = [&](const FakeExchange& exchange) {
        if (requestIdOf(exchange.body) == "r-1") {
            description.hold();
        }
        return normal(exchange);
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    const TestSupport::ReleaseOnExit releaseOnExit(description);
    ASSERT_NO_FATAL_FAILURE(startWithTheFirstOfThreeHeld(upload, description));
    upload.clear();
    description.release();
    // An order sent after the clear is served, so its answer comes after all that the dropped
    // ones could have caused.
    ASSERT_EQ(upload.enqueue(request("r-4")).code, 0);
    ASSERT_TRUE(sink_.waitForRecords(2, 60s));
    upload.stop();

    EXPECT_EQ(requestedIds(), (std::vector<std::string>{"r-1", "r-4"}));
    std::vector<std::string> answered;
    for (const auto& record : sink_.records()) {
        const auto* status = record->asFileUploadStatusEvent();
        ASSERT_NE(status, nullptr);
        answered.push_back(status->requestId + " " + std::to_string(status->status));
    }
    const std::string success = " " + std::to_string(Wire::EventStatus::kSuccess);
    EXPECT_EQ(answered, (std::vector<std::string>{"r-1" + success, "r-4" + success}));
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
    const auto log = TestSupport::logLinesOf([&] { uploadOne(service_, sink_); });
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find(":119 {"), std::string::npos) << *log;
    EXPECT_NE(log->find(":153 File Uploaded id:file_upload-r-1 path:'" + (dir_ / "r-1").string() +
                        "' reason:'why'"),
              std::string::npos)
        << *log;
    EXPECT_EQ(log->find("secret-token"), std::string::npos) << *log;
}

// The service may echo the token in the texts of its refusal: they reach the log and the failed
// status with the token masked.
TEST_F(FileUploadTest, ATokenEchoedInTheServicesRefusalReachesNeitherLogNorStatus) {
    const struct {
        const char* answer;
        const char* logged;
        const char* error;
    } cases[] = {
        {R"({"failure_reason":"no file for secret-token"})", ":130 -1 no file for ***",
         "request: no file for ***"},
        {R"({"status":"held by secret-token"})", ":130 -1 upload_status=held by ***",
         "request: upload_status=held by ***"},
        {R"({"status":"uploaded","failure_reason":"secret-token"})", ":130 -1 ***", "request: ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string answer = c.answer;
        service_.answer = [answer](const FakeExchange&) { return FakeReply{200, answer, {}}; };
        const auto run = TestSupport::logLinesAndResultOf([&] {
            uploadOne(service_, sink_);
            const auto records = sink_.records();
            return records.size() == 1 ? records[0]->asFileUploadStatusEvent()->error
                                       : std::to_string(records.size()) + " records";
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, c.error);
        EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', c.logged)) << run->log;
        EXPECT_EQ(run->log.find("secret-token"), std::string::npos) << run->log;
    }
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
        {"ls1", dir_ / "link-small", "check: symbolic link refused"},
        {"lh1", dir_ / "link-huge", "check: symbolic link refused"},
        {"hg1", huge, "check: file of 21474836480 bytes is over the limit of 1073741824"},
        {"dr1", dir_ / "folder", "check: not a regular file"},
        {"rl1", "small", "check: path not absolute"},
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
              "check: file of 10 bytes is over the limit of 9");
    EXPECT_EQ(records[1]->asFileUploadStatusEvent()->status, Wire::EventStatus::kSuccess);
}

TEST_F(FileUploadTest, AShortOrderPassesALargeUploadBetweenItsParts) {
    const auto big = sparseFile("big", 12 << 20);
    const auto small = dir_ / "sml";
    TestSupport::writeWholeFile(small, "small content");
    TestSupport::HeldRelease firstPart;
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
            firstPart.hold();
        }
        return FakeReply{200, "", {{"ETag", "\"e\""}}};
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    // Whatever the outcome, the held part is let go before the upload's stop joins its worker.
    const TestSupport::ReleaseOnExit releaseOnExit(firstPart);
    ASSERT_TRUE(upload.enqueue(requestFor("big", big)).ok());
    upload.start();
    // Hashing and reading 12 MiB first: generous for a loaded machine.
    ASSERT_TRUE(firstPart.waitUntilHeld(60s));
    EXPECT_TRUE(upload.isUploading());
    ASSERT_TRUE(upload.enqueue(requestFor("sml", small)).ok());
    firstPart.release();
    ASSERT_TRUE(sink_.waitForRecords(2, 60s));
    // The flag falls once the worker is done with the order, just behind its record.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !upload.isUploading(); }, 30s));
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

// A service that keeps sending orders while thirty wait gets an answer to each, but cannot fill
// the log with one line per order.
TEST_F(FileUploadTest, OrdersBeyondTheQueueAreEachAnsweredButLoggedOnlyAFewTimes) {
    constexpr int kExtra = 40;
    const auto run = TestSupport::logLinesAndResultOf([&] {
        FileUploadImpl upload(sink_, diagnostics_, service_.clients());
        for (int i = 0; i < 30 + kExtra; ++i) {
            (void)upload.enqueue(request("r" + std::to_string(i)));
        }
        return std::to_string(sink_.records().size());
    });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->result, std::to_string(kExtra));
    EXPECT_LE(TestSupport::countMatches(run->log, " f417:74 "), 5u) << run->log;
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
        // The refusal is logged before its failed status is posted.
        (void)sink_.waitForRecords(1, 60s);
        upload.stop();
    });
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(TestSupport::hasLogLine(
        *log, 'E', ":130 -1 line1\\n2026-01-01 00:00:00.000 E [T:1] FORGED\\0x"))
        << *log;
    EXPECT_EQ(log->find("\n2026-01-01 00:00:00.000"), std::string::npos);
    EXPECT_EQ(log->find('\0'), std::string::npos);
}

// The service's own text reaches the failed status escaped and bounded like a log line.
TEST_F(FileUploadTest, AFailedStatusCarriesTheServiceTextEscapedAndBounded) {
    const std::string reason = "bad\n" + std::string(5000, 'x');
    service_.answer = [](const FakeExchange&) {
        return FakeReply{
            200,
            R"({"failure_reason":")" + std::string("bad\\n") + std::string(5000, 'x') + R"("})",
            {}};
    };
    FileUploadImpl upload(sink_, diagnostics_, service_.clients());
    ASSERT_TRUE(upload.enqueue(request("r-1")).ok());
    upload.start();
    ASSERT_TRUE(sink_.waitForRecords(1));
    upload.stop();
    const std::string& error = sink_.records()[0]->asFileUploadStatusEvent()->error;
    EXPECT_EQ(error.rfind("request: bad\\nxxx", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_LT(error.size(), 600u);
    EXPECT_NE(error.find("(" + std::to_string(reason.size() + 9) + " bytes)"), std::string::npos)
        << error;
}

}  // namespace
