#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "comms/http_client.h"
#include "shared/non_copyable.h"

class AgentPaths;

namespace Agent {
class Clock;
}  // namespace Agent

namespace Agent::Comms {

// The asio/beast state lives in the .cpp file only.
class HttpClientImpl final : public HttpClient, NonCopyable {
public:
    // `paths` gives the proxy marker and the status directory of the address record; `clock` the
    // time of the exchange's and the proxy tunnel's deadlines and of the record's header.
    HttpClientImpl(const HttpDeadlines& deadlines, uint64_t maxAnswerBytes, const AgentPaths& paths,
                   const Clock& clock);
    ~HttpClientImpl() override;

    Result connect(std::string_view url, bool recordResolved) override;
    void setHeader(const std::string& name, const std::string& value) override;
    void disconnect() override;
    Result post(std::string_view body, std::string_view mediaType) override;
    Result put(std::string_view body, std::string_view mediaType) override;
    Result get(std::string_view mediaType) override;
    Result readResponse(std::string& body, int& status) override;
    const std::map<std::string, std::string>& responseHeaders() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Agent::Comms
