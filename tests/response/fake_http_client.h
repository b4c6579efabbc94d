#pragma once

// An HTTPS client that answers from a script instead of the network, and remembers what it was
// asked.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comms/http_client.h"

namespace TestSupport {

class FakeHttpClient final : public Agent::Comms::HttpClient {
public:
    // What the client answers; shared by every client a factory made from it.
    struct Script {
        Result connectResult;
        Result getResult;
        Result readResult;
        int status = 200;
        std::string body;
        // Filled by the clients.
        int clientsMade = 0;
        std::vector<std::string> requests;  // "connect <url> <recordResolved>", "get <type>"
    };

    explicit FakeHttpClient(Script& script) : script_(script) { ++script_.clientsMade; }

    Result connect(std::string_view url, bool recordResolved) override {
        script_.requests.push_back("connect " + std::string(url) + " " +
                                   (recordResolved ? "true" : "false"));
        return script_.connectResult;
    }
    void setHeader(const std::string& name, const std::string& value) override {
        script_.requests.push_back("header " + name + ": " + value);
    }
    void disconnect() override {}
    Result post(std::string_view, std::string_view mediaType) override {
        script_.requests.push_back("post " + std::string(mediaType));
        return Result(-7, "");
    }
    Result put(std::string_view, std::string_view mediaType) override {
        script_.requests.push_back("put " + std::string(mediaType));
        return Result(-7, "");
    }
    Result get(std::string_view mediaType) override {
        script_.requests.push_back("get " + std::string(mediaType));
        return script_.getResult;
    }
    Result readResponse(std::string& body, int& status) override {
        if (script_.readResult.ok()) {
            body = script_.body;
            status = script_.status;
        }
        return script_.readResult;
    }
    const std::map<std::string, std::string>& responseHeaders() const override { return headers_; }

private:
    Script& script_;
    std::map<std::string, std::string> headers_;
};

}  // namespace TestSupport
