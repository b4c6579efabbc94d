#pragma once

// An upload service and storage in memory, reached through HttpClient objects of its own: every
// exchange is recorded, and the test decides each answer.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comms/http_client.h"
#include "response/upload/upload_api.h"

namespace TestSupport {

struct FakeExchange {
    std::string url;
    std::string method;  // POST or PUT
    std::string mediaType;
    std::string body;
    std::map<std::string, std::string> headers;  // set with setHeader
    bool recordResolved = false;                 // as connect was asked
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Threads: clients may be used from any thread; the answer function runs on the client's.
class FakeUploadService {
public:
    // Answers an exchange; the default answers 200 with an empty body.
    std::function<FakeReply(const FakeExchange&)> answer = [](const FakeExchange&) {
        return FakeReply{};
    };

    HttpClientFactory clients();
    std::vector<FakeExchange> exchanges() const;
    // The recorded exchanges whose URL ends with `suffix`.
    std::vector<FakeExchange> exchangesTo(const std::string& suffix) const;

    void record(const FakeExchange& exchange);

private:
    mutable std::mutex mutex_;  // guards exchanges_
    std::vector<FakeExchange> exchanges_;
};

}  // namespace TestSupport
