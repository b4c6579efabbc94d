/*
 * Exercises the upload path against a fake upload service. The fixture writes a test file and
 * builds an UploadJob from an upload order. It feeds the job a service reply through
 * parseRequestReply, then drives putUploadParts, request_resp or complete_resp with the fake's
 * clients and inspects the exchanges the fake recorded. Part replies are scripted through the
 * service's answer callback, which can also change the file during a send to show that the job
 * keeps to the file it opened. Other cases check refusals, the masking of the token with
 * withoutToken, and the size bound on the service's answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "response/upload/upload_api.h"
#include "response/upload/upload_job.h"
#include "tests/response/fake_upload_service.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

using TestSupport::FakeExchange;
using TestSupport::FakeReply;

// Each test gets a fresh temporary folder and fake service; content_ keeps the bytes last written
// to "f" so that tests can compare them with what the parts carried.
class UploadApiTest : public ::testing::Test {
protected:
    // A job whose file holds `size` bytes (0..255 repeating) and whose service answered `reply`.
    // An upload order for the file "f" of the test's folder, with the given token.
    std::shared_ptr<FileUpload::UploadRequest> requestFor(const std::string& token) const {
        auto request = std::make_shared<FileUpload::UploadRequest>();
        request->token = token;
        request->requestId = "r-1";
        request->type = "file";
        // The path points into the test's own folder, so every job built here reads the same file
        // "f" that jobFor writes.
        request->path = (dir_ / "f").string();
        // request_resp and complete_resp append "/request" and "/complete" to this URL, as the
        // service URL test below expects.
        request->serviceUrl = "https://up.example/fr";
        return request;
    }

    std::unique_ptr<UploadJob> jobFor(size_t size, const std::string& reply) {
        // Byte i holds i % 251, so a 12-byte file is 0,1,…,11 and a part sent from the wrong
        // offset breaks the comparison with content_.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i % 251);
        }
        TestSupport::writeWholeFile(dir_ / "f", bytes);
        content_ = bytes;
        auto job = std::make_unique<UploadJob>(requestFor("tok"));
        // EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions
        // returning void; a failed parse is reported with its message and the job is still
        // returned.
        const Result parsed = job->parseRequestReply(reply);
        EXPECT_EQ(parsed.code, 0) << parsed.message;
        return job;
    }

    // Part answers carry an ETag made of the part's size.
    static void answerPartsWithETags(TestSupport::FakeUploadService& service) {
        service.answer = [](const FakeExchange& exchange) {
            FakeReply reply;
            // The ETag is the quoted body length, so a 12-byte file cut into 5-byte parts yields
            // "5", "5" and "2", and the stored etags reveal each part's size.
            reply.headers["ETag"] = "\"" + std::to_string(exchange.body.size()) + "\"";
            return reply;
        };
    }
    // Shorthand for the fixture's own service; the static overload serves tests that make a local
    // service per case.
    void answerPartsWithETags() { answerPartsWithETags(service_); }

    TestSupport::TempDir dir_;
    TestSupport::FakeUploadService service_;
    std::string content_;
    // A gate that always lets the next part go, so no test here is stopped by it.
    const PartGate proceed_ = [] { return true; };
};

// Builds a status "new" reply with bucket b and key k; urls is pasted into the JSON array as it
// stands, so an empty string gives an empty list, and the meta header x-amz-meta-id=r-1 is then
// expected on every part PUT.
std::string answer(const std::string& urls, bool multiPart, int partSize) {
    return R"({"status":"new","bucket":"b","key":"k","URLs":[)" + urls + R"(],"IsMultiPart":)" +
           (multiPart ? "true" : "false") + R"(,"part_size":)" + std::to_string(partSize) +
           R"(,"MetaHeaderForS3":{"x-amz-meta-id":"r-1"}})";
}

TEST_F(UploadApiTest, ASplitUploadSendsEachPartAtItsOffsetAndKeepsItsETag) {
    // 12 bytes, three URLs and part size 5: the parts cover offsets 0, 5 and 10 with lengths 5, 5
    // and 2.
    auto job = jobFor(12, answer(R"("https://s/1","https://s/2","https://s/3")", true, 5));
    answerPartsWithETags();
    ASSERT_EQ(putUploadParts(*job, proceed_, service_.clients()).code, 0);

    const auto puts = service_.exchanges();
    ASSERT_EQ(puts.size(), 3u);
    std::string received;
    for (size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(puts[i].url, "https://s/" + std::to_string(i + 1));
        EXPECT_EQ(puts[i].method, "PUT");
        EXPECT_EQ(puts[i].mediaType, "binary/octet-stream");
        EXPECT_EQ(puts[i].headers.at("x-amz-meta-id"), "r-1");
        EXPECT_FALSE(puts[i].recordResolved);  // only the registration records its addresses
        received += puts[i].body;
    }
    // Joining the bodies in exchange order must give back the whole file, which shows each part
    // was read at its own offset.
    EXPECT_EQ(received, content_);
    EXPECT_EQ(job->etags(), (std::vector<std::string>{"\"5\"", "\"5\"", "\"2\""}));
}

TEST_F(UploadApiTest, AnUploadThatCannotSendTheWholeFileFails) {
    // A file over one part with one URL or none is warned of (line 165, the part's size) before
    // its refusal; other refusals have no warning.
    const struct {
        const char* name;
        size_t size;
        std::string reply;
        int32_t code;
        std::string message;
        // Number of PUTs made before the refusal; in the four-URL case three parts cover the 12
        // bytes and the fourth finds nothing left to read, giving invalid readPos after 3
        // exchanges.
        size_t puts;
        bool warned;
    } cases[] = {
        {"one URL, file beyond the single part", kSinglePartBytes + 1,
         answer(R"("https://s/1")", false, 0), -1, "the parts hold 10485760 of 10485761 bytes", 0,
         true},
        {"no URL, file beyond the single part", kSinglePartBytes + 1, answer("", false, 0), -1,
         "the parts hold 0 of 10485761 bytes", 0, true},
        {"no URL, file of the single part", kSinglePartBytes, answer("", false, 0), -1,
         "the parts hold 0 of 10485760 bytes", 0, false},
        {"no URL", 3, answer("", false, 0), -1, "the parts hold 0 of 3 bytes", 0, false},
        {"two URLs without a part size", 3, answer(R"("https://s/1","https://s/2")", false, 0), -1,
         "the parts hold 0 of 3 bytes", 0, false},
        {"more URLs than parts", 12,
         answer(R"("https://s/1","https://s/2","https://s/3","https://s/4")", true, 5), -1,
         "invalid readPos", 3, false},
    };
    // Each case gets its own service so exchange counts do not add up across cases; the messages
    // show kSinglePartBytes as 10485760.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeUploadService service;
        answerPartsWithETags(service);
        auto job = jobFor(c.size, c.reply);
        // The lambda packs code, message and exchange count into one string, so a single
        // comparison checks all three, while the capture also collects the log lines written
        // meanwhile.
        const auto run = TestSupport::logLinesAndResultOf([&] {
            const Result result = putUploadParts(*job, proceed_, service.clients());
            return std::to_string(result.code) + " " + result.message + " | " +
                   std::to_string(service.exchanges().size());
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result,
                  std::to_string(c.code) + " " + c.message + " | " + std::to_string(c.puts));
        EXPECT_EQ(TestSupport::hasLogLine(run->log, 'W', "25 1119e:165 10485760"), c.warned)
            << run->log;
        // The looser search also fails a case that should stay silent if a warning of that kind
        // appears with other fields.
        EXPECT_EQ(run->log.find(":165 ") != std::string::npos, c.warned) << run->log;
    }
    // The file shrank after it was opened: the part that now lies behind its end is not sent.
    TestSupport::FakeUploadService service;
    answerPartsWithETags(service);
    auto job = jobFor(12, answer(R"("https://s/1","https://s/2","https://s/3")", true, 5));
    // Opening first fixes the file's size at 12; after the cut to 4 bytes the first part still
    // goes out, and the second, starting at offset 5, lies past the new end, so the upload stops
    // after one exchange.
    ASSERT_EQ(job->openFile().code, 0);
    std::filesystem::resize_file(dir_ / "f", 4);
    const Result result = putUploadParts(*job, proceed_, service.clients());
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, "invalid readPos");
    EXPECT_EQ(service.exchanges().size(), 1u);
}

// An empty file is a file like any other: each URL the service gave gets an empty part.
TEST_F(UploadApiTest, AnEmptyFileGoesAsEmptyParts) {
    const struct {
        const char* urls;
        bool multiPart;
        size_t puts;
    } cases[] = {{R"("https://s/1")", false, 1},
                 {R"("https://s/1","https://s/2")", true, 2},
                 {"", false, 0}};
    for (const auto& c : cases) {
        TestSupport::FakeUploadService service;
        answerPartsWithETags(service);
        // An empty file with no URL succeeds with no exchange, unlike the 3-byte file with no URL
        // above, which is refused.
        auto job = jobFor(0, answer(c.urls, c.multiPart, 5));
        const Result result = putUploadParts(*job, proceed_, service.clients());
        EXPECT_EQ(result.code, 0) << c.urls << " " << result.message;
        ASSERT_EQ(service.exchanges().size(), c.puts) << c.urls;
        for (const FakeExchange& put : service.exchanges()) {
            EXPECT_EQ(put.body, "") << c.urls;
        }
    }
}

// The description, its digest and the parts all come from the file that was opened: a link put in
// its place afterwards is never read, and the digest matches the bytes that were sent.
TEST_F(UploadApiTest, TheDigestAndThePartsComeFromTheFileThatWasOpened) {
    auto job = jobFor(3, answer(R"("https://s/1")", false, 0));
    // Opening before the swap fixes which file the job reads; the rename below then replaces "f"
    // with a link to a 20-byte file.
    ASSERT_EQ(job->openFile().code, 0);
    const std::filesystem::path path = dir_ / "f";
    TestSupport::writeWholeFile(dir_ / "other", "another, longer file");
    std::filesystem::create_symlink(dir_ / "other", dir_ / "swap");
    std::filesystem::rename(dir_ / "swap", path);

    std::string body;
    ASSERT_EQ(job->buildRequestBody(body).code, 0);
    // The MD5 of the three bytes 00 01 02 that were opened.
    EXPECT_NE(body.find(R"("file_size":3,)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("unique_hash":"b95f67f61ebb03619622d798f45fc2d3")"), std::string::npos)
        << body;
    ASSERT_EQ(putUploadParts(*job, proceed_, service_.clients()).code, 0);
    ASSERT_EQ(service_.exchanges().size(), 1u);
    // The single part carries the three original bytes, not the link target's text.
    EXPECT_EQ(service_.exchanges()[0].body, content_);
}

TEST_F(UploadApiTest, AFileThatShrinksWhileItIsSentFails) {
    auto job = jobFor(12, answer(R"("https://s/1","https://s/2","https://s/3")", true, 5));
    const std::string path = (dir_ / "f").string();
    // Each part exchange truncates the file to 11 bytes, so the third part, meant to hold offsets
    // 10 and 11, reads only one byte: 5 + 5 + 1 = 11 of 12, and the job fails.
    service_.answer = [&path](const FakeExchange&) {
        EXPECT_EQ(::truncate(path.c_str(), 11), 0);
        FakeReply reply;
        reply.headers["ETag"] = "\"e\"";
        return reply;
    };
    const Result result = putUploadParts(*job, proceed_, service_.clients());
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.message, "sent 11 of 12 bytes");
}

TEST_F(UploadApiTest, APartRefusedOrWithoutETagEndsTheUpload) {
    // A 403 reply with an ETag still fails, and a header spelled "Etag" is not taken as the ETag;
    // either way the upload stops after the first part.
    const struct {
        const char* name;
        FakeReply reply;
        std::string message;
    } cases[] = {
        {"refused", FakeReply{403, "denied", {{"ETag", "\"e\""}}}, "part 1 answered 403"},
        {"no ETag", FakeReply{200, "", {{"Etag", "\"e\""}}}, "missing etag header"},
    };
    for (const auto& c : cases) {
        TestSupport::FakeUploadService service;
        service.answer = [&c](const FakeExchange&) { return c.reply; };
        auto job = jobFor(12, answer(R"("https://s/1","https://s/2","https://s/3")", true, 5));
        const Result result = putUploadParts(*job, proceed_, service.clients());
        EXPECT_EQ(result.code, -1) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(service.exchanges().size(), 1u) << c.name;
    }
}

TEST_F(UploadApiTest, RequestAndCompletionGoToTheServiceUrlAndReportItsRefusal) {
    TestSupport::writeWholeFile(dir_ / "f", "abc");
    UploadJob job(requestFor("secret-token"));

    service_.answer = [](const FakeExchange& exchange) {
        // The service echoes what it got, token included.
        return FakeReply{500, "bad: " + exchange.body, {}};
    };
    Result result = request_resp(job, service_.clients());
    EXPECT_EQ(result.code, -1);
    // rfind with position 0 checks that the message starts with the prefix; the echoed body opens
    // with '{' because the request body is JSON.
    EXPECT_EQ(result.message.rfind("request_resp: {500} bad: {", 0), 0u) << result.message;
    // The echoed body held the token, so its absence shows the message was masked before being
    // returned.
    EXPECT_EQ(result.message.find("secret-token"), std::string::npos) << result.message;
    result = complete_resp(job, service_.clients());
    EXPECT_EQ(result.message.rfind("complete_resp: {500} bad: {", 0), 0u) << result.message;
    EXPECT_EQ(result.message.find("secret-token"), std::string::npos) << result.message;

    const auto exchanges = service_.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].url, "https://up.example/fr/request");
    EXPECT_EQ(exchanges[0].mediaType, "application/json");
    EXPECT_EQ(exchanges[1].url, "https://up.example/fr/complete");
    // Like the part PUTs, neither of these exchanges records resolved addresses.
    EXPECT_FALSE(exchanges[0].recordResolved);
    EXPECT_FALSE(exchanges[1].recordResolved);
}

TEST_F(UploadApiTest, WithoutAServiceUrlNeitherRequestNorCompletionIsSent) {
    TestSupport::writeWholeFile(dir_ / "f", "abc");
    auto request = requestFor("tok");
    request->serviceUrl.clear();
    UploadJob job(request);
    const auto text = [](const Result& result) {
        return std::to_string(result.code) + " " + result.message;
    };
    EXPECT_EQ(text(request_resp(job, service_.clients())), "-1 serviceUrl missing");
    EXPECT_EQ(text(complete_resp(job, service_.clients())), "-1 serviceUrl missing");
    // Both calls refuse before any exchange, so the fake has recorded nothing.
    EXPECT_TRUE(service_.exchanges().empty());
}

// The service may echo the token anywhere, copies side by side included.
TEST_F(UploadApiTest, EveryCopyOfTheTokenIsMasked) {
    const struct {
        const char* text;
        const char* token;
        const char* masked;
    } cases[] = {
        {"tok", "tok", "***"},
        {"toktok", "tok", "******"},
        {"a tok b tokc", "tok", "a *** b ***c"},
        {"no token here", "", "no token here"},
    };
    for (const auto& c : cases) {
        // The side-by-side case shows masking resumes right after each copy; the empty-token case
        // shows nothing is masked when there is no token to look for.
        EXPECT_EQ(withoutToken(c.text, c.token), c.masked) << c.text;
    }
}

// The bound on the service's answer lets an answer of exactly its size through.
TEST_F(UploadApiTest, AnAnswerOfTheBoundsSizeIsReadAndOneByteMoreIsRefused) {
    TestSupport::writeWholeFile(dir_ / "f", "abc");
    UploadJob job(requestFor("tok"));
    // kMaxUploadAnswerBytes is read; one byte more is not.
    for (const uint64_t size : {kMaxUploadAnswerBytes, kMaxUploadAnswerBytes + 1}) {
        SCOPED_TRACE(size);
        service_.answer = [size](const FakeExchange&) {
            return FakeReply{500, std::string(size, 'x'), {}};
        };
        const Result result = request_resp(job, service_.clients());
        EXPECT_NE(result.code, 0);
        // A read answer shows its x's after the prefix; an answer over the bound yields another
        // message, though the code is non-zero either way.
        const bool read = result.message.rfind("request_resp: {500} xxx", 0) == 0;
        EXPECT_EQ(read, size == kMaxUploadAnswerBytes) << result.message.substr(0, 80);
    }
}

}  // namespace
