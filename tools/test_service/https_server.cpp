#include "tools/test_service/https_server.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace TestService {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Lower-case hex of the MD5 of bytes, two digits per digest byte, e.g. a byte 0xa7 gives "a7";
// MD5's 16 bytes give 32 characters.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0xf]);
    }
    return text;
}

// The target's %XX escapes decoded; anything else is kept as it is.
std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign, so "%3A" becomes ":", while "%zz"
        // or a "%4" at the very end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// Compact JSON text with no added whitespace.
std::string jsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// An empty string stands for no object, no such member, or a member that is not a string, so
// callers comparing with it cannot tell these cases apart; a missing token, for example, reads as
// empty.
std::string stringMember(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return {};
    }
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

// One upload between its request and its completion.
struct Upload {
    std::string requestId;
    std::string filePath;
    std::string md5;
    // The request id, a slash and the upload id, e.g. "r7/u1"; completion finds the upload by this
    // value.
    std::string key;
    uint64_t size = 0;
    // True when more than one part was handed out; only then does completion compare the client's
    // part ETags.
    bool multipart = false;
    std::vector<std::string> parts;  // bytes of each part received, by part index
    // The quoted MD5 hex of each stored part, filled in as parts arrive; an entry stays empty
    // until its part is put.
    std::vector<std::string> etags;
};

}  // namespace

struct HttpsServer::Impl {
    // The certificate chain and key are loaded here. The Boost.Asio calls without an error_code
    // throw on a file that cannot be used, so construction fails then.
    Impl(ServiceState& serviceState, const PkiFiles& pki)
        : state(serviceState), context(ssl::context::tls_server) {
        context.use_certificate_chain_file(pki.serverCertificate);
        context.use_private_key_file(pki.serverKey, ssl::context::pem);
    }

    ServiceState& state;
    asio::io_context ioContext;
    ssl::context context;
    // Set by start; null until then.
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread acceptThread;

    std::mutex uploadMutex;  // guards uploads and nextUpload
    std::map<std::string, Upload> uploads;
    unsigned nextUpload = 1;

    // Built from the first configured name and the HTTPS port, so config.names must hold at least
    // one name; upload and registration URLs point back here.
    std::string baseUrl() const {
        const ServiceConfig& config = state.config();
        return "https://" + config.names.front() + ":" + std::to_string(config.httpsPort);
    }

    // Accepts until accept reports bad_descriptor, which the code takes as the acceptor having
    // been closed by the destructor; any other failed accept is skipped. Each connection runs
    // session on a detached thread that owns the moved socket.
    void acceptLoop() {
        for (;;) {
            tcp::socket socket(ioContext);
            boost::system::error_code error;
            acceptor->accept(socket, error);
            if (error) {
                if (error == asio::error::bad_descriptor) {
                    return;
                }
                continue;
            }
            std::thread([this, s = std::move(socket)]() mutable {
                session(std::move(s));
            }).detach();
        }
    }

    void session(tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), context);
        boost::system::error_code error;
        stream.handshake(ssl::stream_base::server, error);
        if (error) {
            return;
        }
        // The name the client asked for in its hello, empty when it named none.
        const char* named = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        const std::string serverName = named != nullptr ? named : "";
        // The buffer outlives each request, so bytes read past one request's end are kept for the
        // next request on the connection.
        boost::beast::flat_buffer buffer;
        for (;;) {
            Request request;
            http::request_parser<http::string_body> parser;
            // Bodies up to 1 GiB (1u << 30 bytes) are accepted; a larger one fails the read and
            // ends the session.
            parser.body_limit(1u << 30);
            // The head is read on its own first, so the /closed-early check can end the connection
            // before any body byte is taken.
            http::read_header(stream, buffer, parser, error);
            if (!error && parser.get().target() == "/closed-early") {
                // A peer that stops taking the request: the connection ends with the body unread.
                stream.next_layer().close(error);
                return;
            }
            if (!error) {
                http::read(stream, buffer, parser, error);
            }
            if (error) {
                break;
            }
            request = parser.release();
            // Recorded before answering, so even a request whose answer ends or stalls the
            // connection shows up in the control interface's request list.
            record(request, serverName);
            if (!answer(stream, request)) {
                break;
            }
            if (!request.keep_alive()) {
                break;
            }
        }
        // Sends the TLS close alert where the stream still allows it; errors here and on close are
        // ignored.
        stream.shutdown(error);
        stream.next_layer().close(error);
    }

    // One record per request: the SNI name, the method, the target, every header field in received
    // order with duplicates kept, and the body.
    void record(const Request& request, const std::string& serverName) {
        HttpRecord record;
        record.serverName = serverName;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        for (const auto& field : request) {
            record.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        record.body = request.body();
        state.recordHttp(std::move(record));
    }

    // Writes the answer; false when the connection must end.
    bool answer(ssl::stream<tcp::socket>& stream, const Request& request) {
        boost::system::error_code error;
        const std::string method(request.method_string());
        const std::string target(request.target());
        // A canned answer wins over every other case, even the special targets below, and it is
        // still written through send, so a drip applies to it.
        if (const auto canned = state.canned(method, target)) {
            return send(stream, method, target,
                        makeResponse(request, canned->status, canned->body));
        }
        // Answers nothing: reading one byte waits until the client sends more or closes, and then
        // the connection ends.
        if (target == "/silent") {
            char byte = 0;
            stream.read_some(asio::buffer(&byte, 1), error);
            return false;
        }
        if (method == "GET" && (target == "/endless/trailer" || target == "/endless/extension")) {
            return writeHostile(
                stream, target == "/endless/trailer" ? "endless-trailer" : "endless-extension");
        }
        // uploadStepOf maps any target other than a part PUT or the completion POST to the request
        // step, so the prefix test limits a hostile answer to /upload/ targets. For example, with
        // "huge" set for the request step, POST /upload/request gets the 2 MiB answer.
        if (const std::string hostile = state.uploadAnswer(uploadStepOf(method, target));
            !hostile.empty() && target.rfind("/upload/", 0) == 0) {
            return writeHostile(stream, hostile);
        }
        if (target == "/abrupt") {
            // A whole answer, then the connection ends without the TLS close alert. What the
            // client still sends (its own close alert) is read until it closes, so that the end
            // reaches it as an end, not as a reset for data left unread.
            (void)send(stream, method, target, makeResponse(request, 200, "abrupt"));
            tcp::socket& socket = stream.next_layer();
            socket.shutdown(tcp::socket::shutdown_send, error);
            // Reads time out after 5 s, so a client that never closes cannot hold this thread for
            // ever.
            const timeval wait{5, 0};
            (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait,
                               sizeof wait);
            char unread[512];
            while (!error) {
                socket.read_some(boost::asio::buffer(unread), error);
            }
            socket.close(error);
            return false;
        }
        if (target == "/no-close") {
            // A whole answer; the client's close alert is then read but never answered, and the
            // connection is held until the client gives up on it (30 s at most).
            (void)send(stream, method, target, makeResponse(request, 200, "no-close"));
            char byte = 0;
            // This read goes through TLS, so it takes in the client's close alert without any
            // reply from this side.
            stream.read_some(asio::buffer(&byte, 1), error);
            tcp::socket& socket = stream.next_layer();
            const timeval wait{30, 0};
            (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait,
                               sizeof wait);
            // Cleared so that the error left by the TLS read does not skip the raw reads below.
            error = {};
            char unread[512];
            while (!error) {
                socket.read_some(boost::asio::buffer(unread), error);
            }
            socket.close(error);
            return false;
        }
        if (method == "GET" && target.rfind("/no-content/", 0) == 0) {
            // A 204 has no body, whatever length its head announces.
            const std::string head = "HTTP/1.1 204 No Content\r\nContent-Length: " +
                                     target.substr(12) + "\r\n\r\n";
            // The length is copied from the target unchecked, e.g. /no-content/10 announces 10
            // bytes and sends none; the connection stays open for further requests.
            asio::write(stream, asio::buffer(head), error);
            return !error;
        }
        if (method == "GET" && target.rfind("/fields/", 0) == 0) {
            // A 200 whose head holds the given fields as they are, and the body "abc"; then the
            // end of the connection.
            const std::string head =
                "HTTP/1.1 200 OK\r\n" + percentDecoded(target.substr(8)) + "\r\n\r\nabc";
            // For example, /fields/X-A%3A%201 gives the head field "X-A: 1". The decoded text may
            // hold any bytes, including line breaks that add more fields.
            asio::write(stream, asio::buffer(head), error);
            return false;
        }
        if (target == "/huge") {
            http::response<http::empty_body> response{http::status::ok, request.version()};
            // 600000000 bytes are announced and none are sent; the connection ends at once.
            response.content_length(600000000ull);
            http::write(stream, response, error);
            return false;
        }
        if (target.rfind("/length/", 0) == 0) {
            // A head announcing a body of the given length, and then the end of the connection.
            http::response<http::empty_body> response{http::status::ok, request.version()};
            // strtoull reads leading digits only, so /length/abc announces 0.
            response.content_length(std::strtoull(target.c_str() + 8, nullptr, 10));
            http::write(stream, response, error);
            return false;
        }
        // Any other request gets route's answer.
        return send(stream, method, target, route(request));
    }

    // The step of the upload API that METHOD and target name (the request step for any other).
    static UploadStep uploadStepOf(const std::string& method, const std::string& target) {
        // For example, PUT /upload/part/u1/0 is the part step, POST /upload/complete is the
        // completion, and GET /echo falls to the request step.
        if (method == "PUT" && target.rfind("/upload/part/", 0) == 0) {
            return UploadStep::kPart;
        }
        return method == "POST" && target == "/upload/complete" ? UploadStep::kComplete
                                                                : UploadStep::kRequest;
    }

    // A hostile answer: "huge" is a well-formed JSON answer of 2 MiB; "endless-trailer" and
    // "endless-extension" are chunked answers whose trailer, or whose first chunk line, goes on
    // until the client stops reading or 64 MiB were sent. The connection ends after it.
    static bool writeHostile(ssl::stream<tcp::socket>& stream, const std::string& kind) {
        boost::system::error_code error;
        if (kind == "huge") {
            // 2u << 20 gives 2097152 padding bytes inside otherwise valid JSON with an exact
            // Content-Length.
            const std::string body =
                "{\"status\":\"new\",\"padding\":\"" + std::string(2u << 20, 'x') + "\"}";
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n";
            asio::write(stream, asio::buffer(head + body), error);
            return false;
        }
        // The trailer form sends one chunk "{}", then the last chunk, then a trailer field whose
        // value never ends. The extension form starts a chunk of size 2 whose extension never
        // ends. The filler below is appended to either form.
        const std::string start =
            std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
            (kind == "endless-trailer" ? "2\r\n{}\r\n0\r\nX-Trailer: " : "2;ext=");
        asio::write(stream, asio::buffer(start), error);
        const std::string filler(64 * 1024, 'a');
        // 1024 writes of 64 KiB make the 64 MiB limit; the loop stops at the first write error, as
        // when the client closes.
        for (int i = 0; i < 1024 && !error; ++i) {
            asio::write(stream, asio::buffer(filler), error);
        }
        return false;
    }

    // Writes the answer whole, or a few bytes at a time while a drip is set for its route.
    bool send(ssl::stream<tcp::socket>& stream, const std::string& method,
              const std::string& target, const Response& response) {
        boost::system::error_code error;
        // With no drip, the whole answer is written at once, and its error decides whether the
        // connection goes on.
        const std::optional<Drip> drip = state.drip(method, target);
        if (!drip) {
            http::write(stream, response, error);
            return !error;
        }
        std::ostringstream text;
        // The answer is first serialized to its exact wire bytes, so it can be split at any byte,
        // head included.
        text << response;
        const std::string bytes = text.str();
        // drip->bytes is at least 1, as dripCommand requires, so the loop always advances. For
        // example, a 10-byte answer with 4 bytes per step is written as 4, 4 and 2 bytes, with a
        // sleep after each.
        for (size_t at = 0; at < bytes.size(); at += drip->bytes) {
            asio::write(stream,
                        asio::buffer(bytes.data() + at, std::min(drip->bytes, bytes.size() - at)),
                        error);
            if (error) {
                return false;  // the client gave up
            }
            std::this_thread::sleep_for(drip->interval);
        }
        return true;
    }

    // prepare_payload sets the framing from the body (here a Content-Length), and the connection
    // is kept alive exactly when the request asked for it. The int status is cast without a range
    // check.
    static Response makeResponse(const Request& request, int status, std::string body,
                                 const char* type = "application/json") {
        Response response{static_cast<http::status>(status), request.version()};
        response.set(http::field::server, "ombrel-test-service");
        response.set(http::field::content_type, type);
        response.body() = std::move(body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        return response;
    }

    Response route(const Request& request) {
        const std::string target(request.target());
        const http::verb method = request.method();
        // Matches any method and any target starting with /echo; the answer is the request line,
        // each header field and the body, as plain text.
        if (target.rfind("/echo", 0) == 0) {
            std::string dump = std::string(request.method_string()) + " " + target + "\n";
            for (const auto& field : request) {
                dump += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
            }
            dump += "\n" + request.body();
            return makeResponse(request, 200, dump, "text/plain");
        }
        // Both registration targets share one handler; latest only changes which members the
        // answer starts with.
        if (method == http::verb::post &&
            (target == "/agent-register/v1/register" || target == "/agent-register/v1/latest")) {
            return registration(request, target == "/agent-register/v1/latest");
        }
        if (method == http::verb::post && target == "/upload/request") {
            return uploadRequest(request);
        }
        if (method == http::verb::put && target.rfind("/upload/part/", 0) == 0) {
            return uploadPart(request, target.substr(13));
        }
        if (method == http::verb::post && target == "/upload/complete") {
            return uploadComplete(request);
        }
        if (method == http::verb::get && target == "/chunked") {
            Response response =
                makeResponse(request, 200, "first chunk;second chunk", "text/plain");
            // Switched to chunked after prepare_payload, so the body goes out as chunks rather
            // than with a Content-Length.
            response.chunked(true);
            return response;
        }
        if (method == http::verb::get && target == "/etag") {
            Response response = makeResponse(request, 200, "etags", "text/plain");
            // insert adds a field each time rather than replacing one, so the answer carries three
            // ETag fields, one spelled in lower case.
            response.insert("ETag", "\"first\"");
            response.insert("ETag", "\"second\"");
            response.insert("etag", "\"lower\"");
            return response;
        }
        if (method == http::verb::get && target.rfind("/status/", 0) == 0) {
            const int status = std::atoi(target.c_str() + 8);
            // atoi gives 0 for a non-number, so /status/abc and /status/700 both answer 400, with
            // the target's own text in the body.
            return makeResponse(request, status > 99 && status < 600 ? status : 400,
                                "status " + target.substr(8), "text/plain");
        }
        if (method == http::verb::get && target.rfind("/head/", 0) == 0) {
            // An answer whose head holds one field of the given size.
            Response response = makeResponse(request, 200, "head", "text/plain");
            const size_t size = std::strtoull(target.c_str() + 6, nullptr, 10);
            // The field is capped at 1 MiB (1 << 20 bytes), whatever size is asked for.
            response.insert("X-Filler", std::string(std::min<size_t>(size, 1 << 20), 'h'));
            return response;
        }
        if (method == http::verb::get && target.rfind("/download/", 0) == 0) {
            const size_t size = std::strtoull(target.c_str() + 10, nullptr, 10);
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i) {
                // Byte i holds i % 251, e.g. byte 251 is 0 again, so a client can check each
                // byte's value from its offset.
                bytes[i] = static_cast<char>(i % 251);
            }
            return makeResponse(request, 200, std::move(bytes), "application/octet-stream");
        }
        return makeResponse(request, 404, "{\"error\":\"no such route\"}");
    }

    Response registration(const Request& request, bool latest) {
        const ServiceConfig& config = state.config();
        rapidjson::Document body;
        body.Parse(request.body().c_str(), request.body().size());
        if (body.HasParseError() || !body.IsObject()) {
            return makeResponse(request, 400, "{\"error\":\"request is not a JSON object\"}");
        }
        const std::string key = stringMember(body, "registration_key");
        const std::string secret = stringMember(body, "device_secret");
        // A non-empty key is accepted when no key is configured or when it equals the configured
        // one; a non-empty secret must equal the configured device secret. Either one suffices, so
        // with no key configured, any non-empty key registers.
        const bool keyAccepted =
            !key.empty() && (config.registrationKey.empty() || key == config.registrationKey);
        const bool secretAccepted = !secret.empty() && secret == config.deviceSecret;
        if (!keyAccepted && !secretAccepted) {
            return makeResponse(request, 401, "{\"error\":\"unknown registration key or secret\"}");
        }

        rapidjson::Document answer(rapidjson::kObjectType);
        auto& allocator = answer.GetAllocator();
        const auto addString = [&](const char* name, const std::string& value) {
            answer.AddMember(rapidjson::Value(name, allocator),
                             rapidjson::Value(value.c_str(), allocator), allocator);
        };
        const auto entry = [&](const std::string& name, const std::string& value) {
            rapidjson::Value item(rapidjson::kObjectType);
            item.AddMember("name", rapidjson::Value(name.c_str(), allocator), allocator);
            item.AddMember("value", rapidjson::Value(value.c_str(), allocator), allocator);
            return item;
        };
        // latest answers only with a version member; register answers with the secret, the tokens,
        // the channel and upload URLs, and the device identifier.
        if (latest) {
            addString("version", "1.2.27");
        } else {
            addString("device_secret", config.deviceSecret);
            addString("refresh_token", "test-refresh-token");
            addString("access_token", config.accessToken);
            rapidjson::Value urls(rapidjson::kArrayType);
            urls.PushBack(entry("telemetry", "wss://" + config.names.front() + ":" +
                                                 std::to_string(config.wssPort) + "/channel"),
                          allocator);
            urls.PushBack(entry("fr", baseUrl() + "/upload"), allocator);
            answer.AddMember("service_urls", urls, allocator);
            rapidjson::Value identifiers(rapidjson::kArrayType);
            identifiers.PushBack(entry("device_id", "test-device-1"), allocator);
            answer.AddMember("identifiers", identifiers, allocator);
        }
        // The merge applies to both forms; a merge that is not a JSON object is ignored without
        // notice.
        const std::string merge = state.registrationMerge();
        if (!merge.empty()) {
            // The merge document uses the answer's allocator, so its values can be copied into the
            // answer.
            rapidjson::Document extra(&allocator);
            extra.Parse(merge.c_str());
            if (!extra.HasParseError() && extra.IsObject()) {
                for (auto& member : extra.GetObject()) {
                    // Removing the member first makes a merged member replace one of the same name
                    // rather than add a second.
                    answer.RemoveMember(member.name.GetString());
                    answer.AddMember(rapidjson::Value(member.name, allocator),
                                     rapidjson::Value(member.value, allocator), allocator);
                }
            }
        }
        return makeResponse(request, 200, jsonText(answer));
    }

    // The answer of an upload step made to fail through the control interface.
    static Response failedUploadStep(const Request& request, int status) {
        return makeResponse(request, status, "{\"error\":\"upload step failing on purpose\"}");
    }

    Response uploadRequest(const Request& request) {
        // An injected failure is checked before the body, so it applies whatever the request
        // holds.
        if (const int failing = state.uploadFailure(UploadStep::kRequest); failing != 0) {
            return failedUploadStep(request, failing);
        }
        const ServiceConfig& config = state.config();
        rapidjson::Document body;
        body.Parse(request.body().c_str(), request.body().size());
        if (body.HasParseError() || !body.IsObject()) {
            return makeResponse(request, 400, "{\"failure_reason\":\"request is not JSON\"}");
        }
        // A wrong or missing token is answered with status 200 and a failure_reason, not with an
        // HTTP error.
        if (stringMember(body, "token") != config.accessToken) {
            return makeResponse(request, 200, "{\"failure_reason\":\"invalid token\"}");
        }
        Upload upload;
        upload.requestId = stringMember(body, "request_id");
        upload.filePath = stringMember(body, "file_path");
        upload.md5 = stringMember(body, "unique_hash");
        const auto sizeMember = body.FindMember("file_size");
        upload.size = sizeMember != body.MemberEnd() && sizeMember->value.IsUint64()
                          ? sizeMember->value.GetUint64()
                          : 0;
        // A hash that was already uploaded is answered with "uploaded", and no upload is created.
        if (state.uploaded(upload.md5)) {
            return makeResponse(request, 200, "{\"status\":\"uploaded\"}");
        }
        // The part count is the size divided by partSize, rounded up, e.g. size 25 with partSize
        // 10 gives (25 + 9) / 10 = 3 parts; a size not above partSize, 0 included, gives one part.
        const size_t partCount = upload.size > config.partSize
                                     ? (upload.size + config.partSize - 1) / config.partSize
                                     : 1;
        upload.multipart = partCount > 1;
        upload.parts.resize(partCount);
        upload.etags.resize(partCount);

        std::string id;
        {
            // The id counter and the map are changed under one lock, so concurrent requests get
            // distinct ids u1, u2 and so on.
            std::lock_guard<std::mutex> lock(uploadMutex);
            id = "u" + std::to_string(nextUpload++);
            upload.key = upload.requestId + "/" + id;
            uploads[id] = upload;
        }
        rapidjson::Document answer(rapidjson::kObjectType);
        auto& allocator = answer.GetAllocator();
        answer.AddMember("status", "new", allocator);
        answer.AddMember("bucket", "test-bucket", allocator);
        answer.AddMember("key", rapidjson::Value(upload.key.c_str(), allocator), allocator);
        rapidjson::Value urls(rapidjson::kArrayType);
        // One URL per part, by index, e.g. .../upload/part/u1/0; uploadPart reads the id and the
        // index back from it.
        for (size_t i = 0; i < partCount; ++i) {
            const std::string url = baseUrl() + "/upload/part/" + id + "/" + std::to_string(i);
            urls.PushBack(rapidjson::Value(url.c_str(), allocator), allocator);
        }
        answer.AddMember("URLs", urls, allocator);
        answer.AddMember("IsMultiPart", upload.multipart, allocator);
        answer.AddMember("part_size", config.partSize, allocator);
        answer.AddMember("upload_id", rapidjson::Value(id.c_str(), allocator), allocator);
        rapidjson::Value headers(rapidjson::kObjectType);
        headers.AddMember("x-amz-meta-request-id",
                          rapidjson::Value(upload.requestId.c_str(), allocator), allocator);
        // Meta members set through control are added after the request-id header, with names and
        // values taken by length, so spaces and line breaks survive.
        for (const auto& [name, value] : state.uploadMeta()) {
            headers.AddMember(
                rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()),
                                 allocator),
                rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()),
                                 allocator),
                allocator);
        }
        answer.AddMember("MetaHeaderForS3", headers, allocator);
        return makeResponse(request, 200, jsonText(answer));
    }

    Response uploadPart(const Request& request, const std::string& where) {
        if (const int failing = state.uploadFailure(UploadStep::kPart); failing != 0) {
            return failedUploadStep(request, failing);
        }
        // For example, "u1/2" gives the id "u1" and the index 2; without a slash the index is
        // SIZE_MAX, which fails the range check below.
        const size_t slash = where.find('/');
        const std::string id = where.substr(0, slash);
        const size_t index = slash == std::string::npos
                                 ? SIZE_MAX
                                 : std::strtoull(where.c_str() + slash + 1, nullptr, 10);
        // The lock is held through the lookup and the store, since completion may remove the
        // upload at the same time.
        std::lock_guard<std::mutex> lock(uploadMutex);
        const auto found = uploads.find(id);
        if (found == uploads.end() || index >= found->second.parts.size()) {
            return makeResponse(request, 404, "{\"error\":\"no such part\"}");
        }
        // A part must carry the x-amz-meta-request-id header handed out in the request step's
        // MetaHeaderForS3, with the upload's request id; otherwise the answer is 403.
        const auto meta = request.find("x-amz-meta-request-id");
        if (meta == request.end() || meta->value() != found->second.requestId) {
            return makeResponse(request, 403, "{\"error\":\"missing meta header\"}");
        }
        // A part that is put again replaces its bytes and its ETag.
        found->second.parts[index] = request.body();
        found->second.etags[index] = "\"" + md5Hex(request.body()) + "\"";
        Response response = makeResponse(request, 200, "", "text/plain");
        response.set("ETag", found->second.etags[index]);
        response.prepare_payload();
        return response;
    }

    Response uploadComplete(const Request& request) {
        if (const int failing = state.uploadFailure(UploadStep::kComplete); failing != 0) {
            return failedUploadStep(request, failing);
        }
        const ServiceConfig& config = state.config();
        rapidjson::Document body;
        body.Parse(request.body().c_str(), request.body().size());
        // Here a wrong token is answered with 400, unlike in the request step.
        if (body.HasParseError() || !body.IsObject() ||
            stringMember(body, "token") != config.accessToken) {
            return makeResponse(request, 400, "{\"error\":\"bad completion\"}");
        }
        const std::string key = stringMember(body, "key");
        Upload upload;
        {
            std::lock_guard<std::mutex> lock(uploadMutex);
            auto found = uploads.end();
            // Scans every upload and keeps the last one whose key matches.
            for (auto it = uploads.begin(); it != uploads.end(); ++it) {
                if (it->second.key == key) {
                    found = it;
                }
            }
            if (found == uploads.end()) {
                return makeResponse(request, 404, "{\"error\":\"no such upload\"}");
            }
            upload = found->second;
            // The upload leaves the map before its parts are compared, so a completion rejected
            // below cannot be sent again for the same key.
            uploads.erase(found);
        }
        // Only multipart uploads compare the eTag list: it must have one entry per part handed
        // out, and each eTag must equal, in order, the stored quoted MD5.
        if (upload.multipart) {
            const auto parts = body.FindMember("parts");
            bool matches = parts != body.MemberEnd() && parts->value.IsArray() &&
                           parts->value.Size() == upload.etags.size();
            for (rapidjson::SizeType i = 0; matches && i < parts->value.Size(); ++i) {
                matches = stringMember(parts->value[i], "eTag") == upload.etags[i];
            }
            if (!matches) {
                return makeResponse(request, 400, "{\"error\":\"parts do not match\"}");
            }
        }
        std::string bytes;
        // Parts are joined in index order; a part that was never put adds nothing.
        for (const std::string& part : upload.parts) {
            bytes += part;
        }
        UploadRecord record;
        record.requestId = upload.requestId;
        record.filePath = upload.filePath;
        record.md5 = upload.md5;
        record.size = bytes.size();
        record.parts = upload.parts.size();
        // True only when the MD5 of the joined bytes matches the hash given at the request step
        // and the completion names that same hash.
        record.hashMatches =
            md5Hex(bytes) == upload.md5 && stringMember(body, "unique_hash") == upload.md5;
        const std::filesystem::path directory = std::filesystem::path(config.directory) / "uploads";
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        // The file is named by the MD5, or "unnamed" without one, so a second upload with the same
        // hash overwrites the stored file; write errors are not checked.
        record.storedPath = (directory / (upload.md5.empty() ? "unnamed" : upload.md5)).string();
        std::ofstream(record.storedPath, std::ios::binary) << bytes;
        state.recordUpload(std::move(record));
        return makeResponse(request, 200, "{\"status\":\"complete\"}");
    }
};

HttpsServer::HttpsServer(ServiceState& state, const PkiFiles& pki)
    : impl_(std::make_unique<Impl>(state, pki)) {}

// Closing the acceptor ends the accept loop; the thread is detached rather than joined, and
// connection threads already running go on.
HttpsServer::~HttpsServer() {
    if (impl_->acceptor) {
        boost::system::error_code ignored;
        impl_->acceptor->close(ignored);
    }
    if (impl_->acceptThread.joinable()) {
        impl_->acceptThread.detach();
    }
}

bool HttpsServer::start(uint16_t port, std::string& error) {
    try {
        // Port 0 lets the system choose a port, which port() reads back. make_address and the
        // acceptor's bind throw on failure, and that is turned into the error text.
        impl_->acceptor = std::make_unique<tcp::acceptor>(
            impl_->ioContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    } catch (const std::exception& failure) {
        error = std::string("HTTPS listener: ") + failure.what();
        return false;
    }
    // The accept thread starts only after the listener is bound, so port() is valid once start has
    // returned true.
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
    return true;
}

// Requires a successful start, since acceptor is null before that.
uint16_t HttpsServer::port() const { return impl_->acceptor->local_endpoint().port(); }

}  // namespace TestService
