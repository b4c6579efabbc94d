#pragma once

#include <string>

namespace Agent::Comms {

// The HTTPS client of the registration, upload and download exchanges.
class HttpClient {
public:
    // The process-wide User-Agent header of every request; left out while empty.
    static void setUserAgent(const std::string& userAgent);

    virtual ~HttpClient() = default;
};

}  // namespace Agent::Comms
