#pragma once

// The three exchanges of one upload with the upload API, each over a fresh HTTPS client: the
// file's description to "<serviceUrl>/request", one PUT per part URL of the answer, and the
// completion to "<serviceUrl>/complete". Nothing is retried. The access token of the request is
// never written to a log line. Threads: the caller's (the upload worker).

#include <functional>
#include <memory>

#include "comms/http_client.h"
#include "shared/result.h"

class UploadJob;

// Makes the client of one exchange or one part.
using Agent::Comms::HttpClientFactory;

// The bytes of one part upload when the service gives no part size of its own.
constexpr uint32_t kSinglePartBytes = 10485760;

// The most that an answer of the upload road (to a request, a part or a completion) may bring
// beyond its head: they are short JSON texts or none, so anything larger is refused.
constexpr uint64_t kMaxUploadAnswerBytes = 1 << 20;

// The clients of the upload road: the default deadlines and kMaxUploadAnswerBytes.
std::shared_ptr<Agent::Comms::HttpClient> makeUploadClient();

// POST of the request body; the answer is read into the job.
Result request_resp(UploadJob& job, const HttpClientFactory& clients);

// Asked before each part; false ends the part loop (a stop request). The upload worker also
// serves waiting short orders from here, so that a large file does not hold them up.
using PartGate = std::function<bool()>;

// One PUT per URL of the answer, in order, while `proceed` answers true. Fails before the first
// part when the parts cannot hold the whole file, and after the last when fewer bytes went out
// than the file held: a file sent in part only is no upload. An empty file is sent as one empty
// PUT per URL (none when the answer lists none).
Result putUploadParts(UploadJob& job, const PartGate& proceed, const HttpClientFactory& clients);

// POST of the completion body.
Result complete_resp(UploadJob& job, const HttpClientFactory& clients);

// `text` with every occurrence of `token` masked, for log lines and messages.
std::string withoutToken(std::string text, const std::string& token);
