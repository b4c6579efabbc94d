#pragma once

#include <cstdint>

// The counters of the diagnostics module, by index.
enum class DiagnosticsCounter : uint32_t {
    WEBSOCK_CONNECTIONS_MADE = 0,     // connection attempts of the server channel
    BUNDLES_SENT = 1,                 // bundle acknowledgements handled
    BUNDLES_DELETED_BEFORE_SEND = 2,  // bundles refused or purged from the send queue
    BUNDLES_FAILED_ACK = 3,           // bundles given up after their resends
    FILE_UPLOAD_REQUESTS = 4,         // fetch requests handed to the upload service
    FILE_UPLOAD_SUCCESS = 5,          // finished uploads
    EVENTS_RECEIVED = 6,              // events taken from the capture library
    EVENTS_DROPPED = 7,               // the capture library's drop count (set, not incremented)
    UPTIME_SEC = 8,                   // set by the diagnostics worker before each report
};

constexpr uint32_t kDiagnosticsCounterCount = 9;
