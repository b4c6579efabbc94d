// The local test service's registration and upload endpoints, exercised through the agent's own
// HTTPS client, as the registration and upload code will use them.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "comms/http_client.h"
#include "core/hashing/file_chunk_processors.h"
#include "core/text/credential_text.h"
#include "tests/support/local_service_test.h"
#include "tests/support/temp_install_root.h"

namespace {

using Agent::Comms::HttpClient;

// Result of one exchange: code is the client's Result code, which is 0 only when connect, send and
// read all succeeded; status and body stay empty or zero when a step before reading fails; etag is
// left empty when the response has no ETag header.
struct Answer {
    int code = 0;
    int status = 0;
    std::string body;
    std::string etag;
};

// Uses a new client for each call, so headers set here never carry over to later exchanges. PUT
// sends the body as binary octet-stream and any other method posts it as JSON. Each step runs only
// if the previous one succeeded, and code records the first failure.
Answer exchange(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Answer answer;
    const auto client = HttpClient::create();
    for (const auto& [name, value] : headers) {
        client->setHeader(name, value);
    }
    Result result = client->connect(url, false);
    if (result.ok()) {
        result = method == "PUT" ? client->put(body, "binary/octet-stream")
                                 : client->post(body, "application/json");
    }
    if (result.ok()) {
        result = client->readResponse(answer.body, answer.status);
    }
    answer.code = result.code;
    // The ETag lookup runs even after a failed step and then finds nothing.
    const auto etag = client->responseHeaders().find("ETag");
    if (etag != client->responseHeaders().end()) {
        answer.etag = etag->second;
    }
    return answer;
}

// Starts the local service with two names, a part size of 1000 and the registration key key-123;
// both tests depend on these arguments.
class TestServiceEndpoints : public TestSupport::LocalServiceTest {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--name", "reg.vellacourts.com", "--name", "wss.vellacourts.com", "--part-size",
                "1000",   "--registration-key",  "key-123"};
    }
};

TEST_F(TestServiceEndpoints, RegistrationAnswersTheKeyAndTheDeviceSecretOnly) {
    const std::string url = service().httpsUrl("/agent-register/v1/register");
    Answer answer =
        exchange("POST", url, "{\"registration_key\":\"key-123\",\"agent_information\":{}}");
    ASSERT_EQ(answer.code, 0);
    ASSERT_EQ(answer.status, 200) << answer.body;
    rapidjson::Document json;
    json.Parse(answer.body.c_str());
    ASSERT_TRUE(json.IsObject()) << answer.body;
    EXPECT_STREQ(json["access_token"].GetString(), "test-access-token");
    EXPECT_STREQ(json["device_secret"].GetString(), "test-device-secret");
    const auto& urls = json["service_urls"];
    ASSERT_EQ(urls.Size(), 2u);
    // The WebSocket URL is built from the first name and the service's wss port, while the upload
    // URL is the service's own HTTPS address.
    EXPECT_EQ(std::string(urls[0]["value"].GetString()),
              "wss://reg.vellacourts.com:" + std::to_string(service().wssPort()) + "/channel");
    EXPECT_EQ(std::string(urls[1]["value"].GetString()), service().httpsUrl("/upload"));

    // A body carrying only the device secret is accepted, a wrong key gets 401, and a body that is
    // not JSON gets 400.
    EXPECT_EQ(exchange("POST", url, "{\"device_secret\":\"test-device-secret\"}").status, 200);
    EXPECT_EQ(exchange("POST", url, "{\"registration_key\":\"other\"}").status, 401);
    EXPECT_EQ(exchange("POST", url, "not json").status, 400);

    // Members merged through the control port go into the next answers.
    ASSERT_EQ(service().command("registration-merge " +
                                Agent::base64Encode("{\"isolation\":{\"isolation\":1}}")),
              "ok");
    answer = exchange("POST", url, "{\"registration_key\":\"key-123\"}");
    EXPECT_NE(answer.body.find("\"isolation\":{\"isolation\":1}"), std::string::npos)
        << answer.body;
    // The respond command forces this route to return 503, which the next exchange checks.
    ASSERT_EQ(service().command("respond POST /agent-register/v1/register 503"), "ok");
    EXPECT_EQ(exchange("POST", url, "{\"registration_key\":\"key-123\"}").status, 503);
}

TEST_F(TestServiceEndpoints, UploadApiAssemblesThePartsAndChecksTheDigest) {
    const std::filesystem::path file = root() / "evidence.bin";
    std::string bytes;
    // Each byte is i*31 truncated to char, so the values wrap and vary across the whole file.
    for (int i = 0; i < 2500; ++i) {
        bytes.push_back(static_cast<char>(i * 31));
    }
    TestSupport::writeWholeFile(file, bytes);
    std::string md5;
    // The MD5 digest is the upload's unique hash and later the name of the stored file.
    ASSERT_EQ(FSUtils::hashFile(file.string(), FileHashType::MD5, md5), 0);

    const std::string request = "{\"file_size\":2500,\"file_path\":\"" + file.string() +
                                "\",\"unique_hash\":\"" + md5 +
                                "\",\"type\":\"file\",\"token\":\"test-access-token\","
                                "\"include_meta_headers\":true,\"request_id\":\"r-7\"}";
    const Answer described = exchange("POST", service().httpsUrl("/upload/request"), request);
    ASSERT_EQ(described.status, 200) << described.body;
    rapidjson::Document reply;
    reply.Parse(described.body.c_str());
    ASSERT_TRUE(reply.IsObject());
    EXPECT_STREQ(reply["status"].GetString(), "new");
    EXPECT_TRUE(reply["IsMultiPart"].GetBool());
    const auto& urls = reply["URLs"];
    // 2500 bytes at a part size of 1000 need three parts: 1000, 1000 and 500 bytes.
    ASSERT_EQ(urls.Size(), 3u);

    std::string parts;
    for (rapidjson::SizeType i = 0; i < urls.Size(); ++i) {
        // substr clamps the last part: at i=2 it starts at 2000 and yields only the remaining 500
        // bytes. The request-id header repeats the request_id r-7 from the upload request.
        const Answer put = exchange("PUT", urls[i].GetString(), bytes.substr(i * 1000, 1000),
                                    {{"x-amz-meta-request-id", "r-7"}});
        ASSERT_EQ(put.status, 200) << put.body;
        ASSERT_FALSE(put.etag.empty());
        // The ETag keeps its quotation marks, escaped inside the JSON text.
        const std::string inner = put.etag.substr(1, put.etag.size() - 2);
        // Part numbers are 1-based, and every part after the first is preceded by a comma.
        parts += std::string(i == 0 ? "" : ",") + "{\"partNum\":" + std::to_string(i + 1) +
                 ",\"eTag\":\"\\\"" + inner + "\\\"\"}";
    }
    // The completion body echoes the key and upload_id returned by the upload request, along with
    // the same digest and token.
    const std::string complete = "{\"unique_hash\":\"" + md5 +
                                 "\",\"token\":\"test-access-token\",\"bucket\":\"test-bucket\","
                                 "\"key\":\"" +
                                 reply["key"].GetString() + "\",\"upload_id\":\"" +
                                 reply["upload_id"].GetString() + "\",\"parts\":[" + parts +
                                 "],\"description\":\"file_upload-r-7\"}";
    const Answer completed = exchange("POST", service().httpsUrl("/upload/complete"), complete);
    ASSERT_EQ(completed.status, 200) << completed.body << "\n" << complete;

    // The uploads control command reports each finished upload as JSON text, which is searched
    // here for the request id, the digest check and the part count.
    const std::string uploads = service().command("uploads");
    EXPECT_NE(uploads.find("\"request_id\":\"r-7\""), std::string::npos) << uploads;
    EXPECT_NE(uploads.find("\"hash_matches\":true"), std::string::npos) << uploads;
    EXPECT_NE(uploads.find("\"parts\":3"), std::string::npos) << uploads;
    // The assembled file is stored under uploads/<md5> and must equal the original bytes exactly.
    EXPECT_EQ(TestSupport::readWholeFile(service().directory() / "uploads" / md5), bytes);

    // The same file again is already stored.
    const Answer again = exchange("POST", service().httpsUrl("/upload/request"), request);
    EXPECT_NE(again.body.find("\"status\":\"uploaded\""), std::string::npos) << again.body;
}

}  // namespace
