// libFuzzer target: any bytes as the registration server's answer body, read as the agent reads
// it: as a registration with and without an isolation handler to take the isolation state, and
// as the answer to a query for the latest version.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "comms/registration/registration_response.h"
#include "tests/fuzz/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const bool takeIsolation : {false, true}) {
        Agent::Comms::RegistrationResponse response;
        if (Agent::Comms::parseRegistrationResponse(body, false, takeIsolation, response)) {
            check(takeIsolation || !response.isolationPresent);
        }
    }
    Agent::Comms::RegistrationResponse latest;
    (void)Agent::Comms::parseRegistrationResponse(body, true, true, latest);
    return 0;
}
