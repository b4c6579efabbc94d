/*
 * Gives each caller of the factory a fresh in-memory HTTP client bound to one FakeUploadService. A
 * client gathers URL, headers, method, body and media type into its own exchange. Post and put
 * record a copy under the service's mutex, and readResponse asks the service's answer function for
 * the reply on the client's own thread.
 */
#include "tests/response/fake_upload_service.h"

namespace TestSupport {

namespace {

class FakeClient final : public Agent::Comms::HttpClient {
public:
    explicit FakeClient(FakeUploadService& service) : service_(service) {}

    Result connect(std::string_view url, bool recordResolved) override {
        exchange_.url = std::string(url);
        exchange_.recordResolved = recordResolved;
        return Result();
    }
    void setHeader(const std::string& name, const std::string& value) override {
        exchange_.headers[name] = value;
    }
    void disconnect() override {}
    Result post(std::string_view body, std::string_view mediaType) override {
        return send("POST", body, mediaType);
    }
    Result put(std::string_view body, std::string_view mediaType) override {
        return send("PUT", body, mediaType);
    }
    // GET is not served: it returns code -8 and records nothing.
    Result get(std::string_view /*mediaType*/) override { return Result(-8, "not used"); }
    // The answer function runs outside the mutex and sees this client's last exchange; before any
    // post or put its method and body are empty.
    Result readResponse(std::string& body, int& status) override {
        const FakeReply reply = service_.answer(exchange_);
        body = reply.body;
        status = reply.status;
        headers_ = reply.headers;
        return Result();
    }
    const std::map<std::string, std::string>& responseHeaders() const override { return headers_; }

private:
    Result send(const char* method, std::string_view body, std::string_view mediaType) {
        exchange_.method = method;
        exchange_.body = std::string(body);
        exchange_.mediaType = std::string(mediaType);
        service_.record(exchange_);
        return Result();
    }

    FakeUploadService& service_;
    FakeExchange exchange_;
    std::map<std::string, std::string> headers_;
};

}  // namespace

HttpClientFactory FakeUploadService::clients() {
    // The lambda keeps a raw this and each client a reference, so the service must outlive every
    // client it makes.
    return [this] { return std::make_shared<FakeClient>(*this); };
}

void FakeUploadService::record(const FakeExchange& exchange) {
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back(exchange);
}

std::vector<FakeExchange> FakeUploadService::exchanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

std::vector<FakeExchange> FakeUploadService::exchangesTo(const std::string& suffix) const {
    std::vector<FakeExchange> found;
    // exchanges() returns a copy taken under the lock, so the filtering runs without holding it.
    for (const FakeExchange& exchange : exchanges()) {
        // The size check comes first so a suffix longer than the URL cannot make the subtraction
        // wrap.
        if (exchange.url.size() >= suffix.size() &&
            exchange.url.compare(exchange.url.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(exchange);
        }
    }
    return found;
}

}  // namespace TestSupport
