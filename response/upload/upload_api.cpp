#include "response/upload/upload_api.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "response/upload/upload_job.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace {

constexpr Agent::LogSite kLog{Agent::LogComponent::FileUpload, 0x1119e};

// Connects a new client to `url` and posts `body` as JSON; the client then waits for its answer.
Result postJson(const HttpClientFactory& clients, const std::string& url, const std::string& body,
                std::shared_ptr<Agent::Comms::HttpClient>& client) {
    client = clients();
    Result result = client->connect(url, false);
    if (!result.ok()) {
        return result;
    }
    return client->post(body, "application/json");
}

// Reads the client's answer within the upload road's bound.
Result readBounded(Agent::Comms::HttpClient& client, std::string& answer, int& status) {
    const Result result = client.readResponse(answer, status);
    if (result.ok() && answer.size() > kMaxUploadAnswerBytes) {
        // A client made without the bound read it whole; it is refused all the same.
        answer.clear();
        return Result(-9,
                      "answer of more than " + std::to_string(kMaxUploadAnswerBytes) + " bytes");
    }
    return result;
}

// Reads the client's answer with every copy of the job's token masked, as it is only logged or
// reported from here on.
Result readAnswer(Agent::Comms::HttpClient& client, const std::string& token, std::string& answer,
                  int& status) {
    const Result result = readBounded(client, answer, status);
    if (result.ok()) {
        answer = withoutToken(answer, token);
    }
    return result;
}

}  // namespace

std::shared_ptr<Agent::Comms::HttpClient> makeUploadClient() {
    return Agent::Comms::HttpClient::create(Agent::Comms::HttpClient::defaultDeadlines(),
                                            kMaxUploadAnswerBytes);
}

std::string withoutToken(std::string text, const std::string& token) {
    if (token.empty()) {
        return text;
    }
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
        text.replace(at, token.size(), "***");
    }
    return text;
}

Result request_resp(UploadJob& job, const HttpClientFactory& clients) {
    const std::string serviceUrl = job.serviceUrl();
    if (serviceUrl.empty()) {
        return Result(-1, "serviceUrl missing");
    }
    std::string body;
    Result result = job.buildRequestBody(body);
    if (!result.ok()) {
        return result;
    }
    std::shared_ptr<Agent::Comms::HttpClient> client;
    result = postJson(clients, serviceUrl + "/request", body, client);
    if (!result.ok()) {
        return result;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:53 {} {} {}", Agent::escapeForLog(job.description()),
               Agent::escapeForLog(job.path()), Agent::escapeForLog(job.reason()));
    std::string answer;
    int status = 0;
    result = readBounded(*client, answer, status);
    if (!result.ok()) {
        return result;
    }
    if (status != 200) {
        return Result(-1, "request_resp: {" + std::to_string(status) + "} " +
                              withoutToken(answer, job.token()));
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:71 {} {} {}", Agent::escapeForLog(job.description()),
               Agent::escapeForLog(job.path()), Agent::escapeForLog(job.reason()));
    // The service's refusal and status texts go on to the log and the status record: a token it
    // echoes there is masked like one in any other answer.
    Result parsed = job.parseRequestReply(answer);
    parsed.message = withoutToken(std::move(parsed.message), job.token());
    return parsed;
}

Result putUploadParts(UploadJob& job, const PartGate& proceed, const HttpClientFactory& clients) {
    const std::vector<std::string> urls = job.urls();
    const bool split = urls.size() >= 2;
    const uint64_t partSize = split ? job.partSize() : kSinglePartBytes;

    // The descriptor that the description and the digest were read through (opened here when
    // the job skipped its description): a link swapped in after the checks, or between two
    // parts, is never read.
    if (Result opened = job.openFile(); !opened.ok()) {
        return opened;
    }
    const int file = job.file();
    const uint64_t fileSize = job.fileSize();
    if (partSize * urls.size() < fileSize) {
        // Parts that cannot hold the file would leave the service a copy cut short, which it takes
        // for the whole file: the order is refused before a byte is sent.
        if (fileSize > partSize && urls.size() <= 1) {
            // One URL, or none, for a file over one part: warned of before the refusal.
            OMBREL_LOG('W', kLog, "{:02d} {:x}:165 {}", kSinglePartBytes);  // the one part's size
        }
        return Result(-1, "the parts hold " + std::to_string(partSize * urls.size()) + " of " +
                              std::to_string(fileSize) + " bytes");
    }

    uint64_t sent = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
        if (!proceed()) {
            return Result();
        }
        // Sized for what the file held when opened; a part ends short only if it shrank since.
        const uint64_t offset = i * partSize;
        const uint64_t left = fileSize > offset ? fileSize - offset : 0;
        std::string bytes(static_cast<size_t>(std::min(partSize, left)), '\0');
        // An empty file goes as empty parts; any other file has bytes in every part.
        if (fileSize != 0) {
            if (bytes.empty()) {
                return Result(-1, "invalid readPos");  // more URLs than the file has parts
            }
            const ssize_t count = FSUtils::readFileAt(file, bytes.data(), bytes.size(), offset);
            if (count < 0) {
                const int error = errno;
                return Result(error, Agent::errorText(error));
            }
            if (count == 0) {
                return Result(-1, "invalid readPos");  // the file shrank below this part
            }
            bytes.resize(static_cast<size_t>(count));
        }
        Result result;
        std::shared_ptr<Agent::Comms::HttpClient> client = clients();
        result = client->connect(urls[i], false);
        if (!result.ok()) {
            return result;
        }
        for (const auto& [name, value] : job.metaHeaders()) {
            client->setHeader(name, value);
        }
        result = client->put(bytes, "binary/octet-stream");
        if (!result.ok()) {
            return result;
        }
        std::string answer;
        int status = 0;
        result = readAnswer(*client, job.token(), answer, status);
        if (!result.ok()) {
            return result;
        }
        if (status != 200) {
            OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:225 [{}] {}", status,
                               Agent::escapeForLog(answer));
            return Result(-1,
                          "part " + std::to_string(i + 1) + " answered " + std::to_string(status));
        }
        if (split) {
            const auto& headers = client->responseHeaders();
            const auto etag = headers.find("ETag");
            if (etag == headers.end()) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:237 chunk={}", i + 1);
                return Result(-1, "missing etag header");
            }
            job.setETag(etag->second, -1);
        }
        OMBREL_LOG('D', kLog, "{:02d} {:x}:243 {}", Agent::escapeForLog(answer));
        sent += bytes.size();
    }
    if (sent != fileSize) {
        // The file shrank while it was sent.
        return Result(
            -1, "sent " + std::to_string(sent) + " of " + std::to_string(fileSize) + " bytes");
    }
    return Result();
}

Result complete_resp(UploadJob& job, const HttpClientFactory& clients) {
    std::string body;
    Result result = job.buildCompleteBody(body);
    if (!result.ok()) {
        return result;
    }
    const std::string serviceUrl = job.serviceUrl();
    if (serviceUrl.empty()) {
        return Result(-1, "serviceUrl missing");
    }
    std::shared_ptr<Agent::Comms::HttpClient> client;
    result = postJson(clients, serviceUrl + "/complete", body, client);
    if (!result.ok()) {
        return result;
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:119 {}",
               Agent::escapeForLog(withoutToken(body, job.token())));
    std::string answer;
    int status = 0;
    result = readAnswer(*client, job.token(), answer, status);
    if (!result.ok()) {
        return result;
    }
    if (status != 200) {
        return Result(-1, "complete_resp: {" + std::to_string(status) + "} " + answer);
    }
    OMBREL_LOG('D', kLog, "{:02d} {:x}:135 [{}] {}", status, Agent::escapeForLog(answer));
    return Result();
}
