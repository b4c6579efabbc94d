#include "comms/enrolment_credentials.h"

namespace Agent::Comms {

std::string composeCredential(std::string_view server, std::string_view secret) {
    std::string text;
    text.reserve(server.size() + 1 + secret.size());
    text.append(server).append("/").append(secret);
    return text;
}

}  // namespace Agent::Comms
