#pragma once

// The service's HTTPS side on 127.0.0.1: the registration endpoints, the upload API and a few
// routes that tests use to see what a client sends and how it copes with odd answers.
//
//   POST /agent-register/v1/register, /agent-register/v1/latest   registration answers
//   POST /upload/request, PUT /upload/part/<id>/<n>, POST /upload/complete   upload API
//   any  /echo...      200, body = the request as received ("METHOD target", header lines, "",
//                      body)
//   GET  /chunked      a chunked answer;  GET /etag   "ETag" twice and "etag" once
//   GET  /status/<n>   status n;  GET /download/<n>   n bytes (byte i = i % 251)
//   GET  /head/<n>     200 with a field "X-Filler" of n bytes (at most 1 MiB) in its head
//   GET  /silent       reads the request and never answers
//   GET  /no-close     200, then reads the client's TLS close alert and never answers it
//   GET  /huge         announces a 600,000,000-byte body and sends none
//   GET  /no-content/<text>   204 whose head announces "Content-Length: <text>"
//   GET  /fields/<text>   200 whose head holds the fields <text> (%XX decoded, "%0D%0A" between
//                      two), body "abc", then the end of the connection
// A canned answer set through the control interface replaces any route; a drip set there writes
// a route's answers a few bytes at a time, and each upload step can be made to answer a failing
// status through it too (upload-fail).
//
// Threads: one accept thread, one thread per connection; all detached, they end with the process.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/test_service/service_state.h"
#include "tools/test_service/test_pki.h"

namespace TestService {

class HttpsServer {
public:
    HttpsServer(ServiceState& state, const PkiFiles& pki);
    ~HttpsServer();

    // Listens on 127.0.0.1:port (0 picks a free port) and starts accepting.
    [[nodiscard]] bool start(uint16_t port, std::string& error);
    uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace TestService
