#pragma once

#include <string>
#include <string_view>

namespace Agent::Comms {

// The text of an enrolment file: the server, one "/", the secret.
std::string composeCredential(std::string_view server, std::string_view secret);

}  // namespace Agent::Comms
