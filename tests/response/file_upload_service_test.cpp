// File uploads through the agent's HTTPS client to the upload API of the local test service.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/http_client.h"
#include "core/hashing/file_chunk_processors.h"
#include "response/upload/file_upload_impl.h"
#include "tests/support/counting_diagnostics.h"
#include "tests/support/local_service_test.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_install_root.h"

namespace {

class FileUploadServiceTest : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "reg.vellacourts.com", "--name", "wss.vellacourts.com", "--part-size",
                "1000"};
    }

    std::shared_ptr<FileUpload::UploadRequest> request(const std::string& id, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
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
    FileUploadImpl upload(sink, diagnostics, [] { return Agent::Comms::HttpClient::create(); });
    ASSERT_EQ(upload.enqueue(request("r-1", 2500)).code, 0);
    ASSERT_EQ(upload.enqueue(request("r-2", 700)).code, 0);
    upload.start();
    ASSERT_TRUE(sink.waitForRecords(2, std::chrono::seconds(30)));
    upload.stop();
    EXPECT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(diagnostics.value(DiagnosticsCounter::FILE_UPLOAD_SUCCESS), 2u);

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
        ASSERT_EQ(FSUtils::hashFile((files_ / e.id).string(), FileHashType::MD5, md5), 0);
        EXPECT_EQ(TestSupport::readWholeFile(service().directory() / "uploads" / md5),
                  TestSupport::readWholeFile(files_ / e.id));
    }
}

}  // namespace
