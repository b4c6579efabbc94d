// File uploads through the agent's HTTPS client to the upload API of the local test service.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/http_client.h"
#include "core/hashing/file_chunk_processors.h"
#include "records/file_upload_status_event_data.h"
#include "records/wire_kinds.h"
#include "response/upload/file_upload_impl.h"
#include "shared/string_utils.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/local_service_test.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

// Each test runs against a local service process started with these arguments, among them a part
// size of 1000 bytes. A 2500-byte file is therefore asked for in three parts (1000, 1000, 500), a
// 1500-byte file in two and a 700-byte file in one.
class FileUploadServiceTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "reg.vellacourts.com", "--name", "wss.vellacourts.com", "--part-size",
                "1000"};
    }

    // Writes a file named by the id under files_ and builds an order for it aimed at the service's
    // /upload URL.
    std::shared_ptr<FileUpload::UploadRequest> request(const std::string& id, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Byte i is (i*7 + id length) mod 256, so for "r-1" the file starts 3, 10, 17; the
            // pattern repeats every 256 bytes, not every 1000, so a part stored at a wrong offset
            // changes the bytes.
            bytes[i] = static_cast<char>((i * 7 + id.size()) % 256);
        }
        TestSupport::writeWholeFile(files_ / id, bytes);
        auto request = std::make_shared<FileUpload::UploadRequest>();
        request->token = "test-access-token";
        request->requestId = id;
        request->type = "file";
        request->path = (files_ / id).string();
        request->serviceUrl = service().httpsUrl("/upload");
        request->reason = "investigation";
        return request;
    }

    TestSupport::TempDir files_;
};

TEST_F(FileUploadServiceTest, TheServiceReceivesEachFileWholeInThePartsItAskedFor) {
    TestSupport::RecordingSink sink;
    TestSupport::CountingDiagnostics diagnostics;
    FileUploadImpl upload(sink, diagnostics, makeUploadClient);
    // Orders are queued before start; the worker takes them once start runs.
    ASSERT_EQ(upload.enqueue(request("r-1", 2500)).code, 0);
    ASSERT_EQ(upload.enqueue(request("r-2", 700)).code, 0);
    upload.start();
    ASSERT_TRUE(sink.waitForRecords(2, std::chrono::seconds(30)));
    upload.stop();
    EXPECT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(diagnostics.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 2u);

    // The service's uploads command lists one JSON record per stored order; each is found by its
    // request_id and cut at its first closing brace before its fields are checked.
    const std::string uploads = service().command("uploads");
    const struct {
        std::string id;
        int parts;
    } expected[] = {{"r-1", 3}, {"r-2", 1}};
    for (const auto& e : expected) {
        const std::string entry = "{\"request_id\":\"" + e.id + "\"";
        const size_t at = uploads.find(entry);
        ASSERT_NE(at, std::string::npos) << uploads;
        const std::string record = uploads.substr(at, uploads.find('}', at) - at);
        EXPECT_NE(record.find("\"hash_matches\":true"), std::string::npos) << record;
        EXPECT_NE(record.find("\"parts\":" + std::to_string(e.parts)), std::string::npos) << record;

        std::string md5;
        // The service stores each upload under its MD5 hex, so hashing the local file finds the
        // stored copy, whose bytes must equal the original.
        ASSERT_EQ(FSUtils::hashFile((files_ / e.id).string(), FileHashType::MD5, md5), 0);
        EXPECT_EQ(TestSupport::readWholeFile(service().directory() / "uploads" / md5),
                  TestSupport::readWholeFile(files_ / e.id));
    }
}

// The upload-meta command takes header name and value in hex, which lets control bytes such as the
// CR LF of one case reach it unchanged.
std::string hex(const std::string& bytes) {
    return Agent::toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, '\0');
}

TEST_F(FileUploadServiceTest, AHostileAnswerOrMetaHeaderFailsTheOrderSayingWhy) {
    // Each case sets the service up, uploads one order of two parts and expects one failed status
    // whose error starts with the text given; the next case starts from a clean service.
    const std::string over = "answer of more than 1048576 bytes";
    const struct {
        std::vector<std::string> commands;
        std::string error;
    } cases[] = {
        {{"upload-answer request huge"}, "request: " + over},
        {{"upload-answer request endless-trailer"}, "request: " + over},
        {{"upload-answer part endless-trailer"}, "parts: " + over},
        {{"upload-answer part endless-extension"}, "parts: " + over},
        {{"upload-answer complete huge"}, "complete: " + over},
        {{"upload-meta " + hex("Host") + " " + hex("elsewhere.example")},
         "request: meta header \"Host\" refused: the agent frames its requests itself"},
        {{"upload-meta " + hex("content-length") + " " + hex("0")},
         "request: meta header \"content-length\" refused"},
        {{"upload-meta " + hex("Transfer-Encoding") + " " + hex("chunked")},
         "request: meta header \"Transfer-Encoding\" refused"},
        {{"upload-meta " + hex("Connection") + " " + hex("close")},
         "request: meta header \"Connection\" refused"},
        {{"upload-meta " + hex("x-amz-meta a") + " " + hex("1")},
         "request: meta header \"x-amz-meta a\" refused: not a header name"},
        {{"upload-meta " + hex("Host:") + " " + hex("1")},
         "request: meta header \"Host:\" refused: not a header name"},
        {{"upload-meta " + hex("x-a\r\nHost") + " " + hex("1")},
         "request: meta header \"x-a\\r\\nHost\" refused: not a header name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.front());
        for (const std::string& command : c.commands) {
            ASSERT_EQ(service().command(command), "ok");
        }
        TestSupport::RecordingSink sink;
        TestSupport::CountingDiagnostics diagnostics;
        FileUploadImpl upload(sink, diagnostics, makeUploadClient);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(upload.enqueue(request("hostile", 1500)).code, 0);
        upload.start();
        ASSERT_TRUE(sink.waitForRecords(1, std::chrono::seconds(30)));
        upload.stop();
        // Ended at the bound, well before any deadline of the exchange.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        const auto records = sink.records();
        ASSERT_EQ(records.size(), 1u);
        const auto* record = records[0]->asFileUploadStatusEvent();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, Wire::EventStatus::kFailed);
        // A starts-with match, since the refusal may go on past the given text.
        EXPECT_EQ(record->error.rfind(c.error, 0), 0u) << record->error;
        EXPECT_EQ(diagnostics.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 0u);
        // Every step's answer mode and the meta headers are reset after each case, whichever it
        // changed, so the next case meets a plain service.
        for (const char* step : {"request", "part", "complete"}) {
            ASSERT_EQ(service().command(std::string("upload-answer ") + step + " off"), "ok");
        }
        ASSERT_EQ(service().command("upload-meta clear"), "ok");
    }
    // "ok []" is the reply for an empty list: none of the refused orders was stored.
    EXPECT_EQ(service().command("uploads"), "ok []") << "no order reached the service's storage";
}

}  // namespace
