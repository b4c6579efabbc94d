/*
 * Turns control lines into changes of the shared ServiceState or into messages on the channel, and
 * serves one control connection line by line. serveControlConnection reads each line, hands it to
 * runControlCommand and writes the answer back with a line end. Any exception a command throws,
 * such as std::stoul on a word that is no number, becomes an "error" answer, and the connection
 * stays open. runControlCommand splits the line into words and tests the commands in turn. Orders
 * for the channel first wait up to 10 s for a channel connection, then build a service frame and
 * send it to the newest connection.
 */
#include "tools/test_service/control.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "core/text/credential_text.h"
#include "schemas/frame_prefix.h"
#include "server/server.pb.h"
#include "tools/test_service/tcp_servers.h"

namespace TestService {

namespace {

// Splits on any run of whitespace, so leading, trailing and repeated spaces make no empty words; a
// blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> out;
    std::string word;
    while (stream >> word) {
        out.push_back(word);
    }
    return out;
}

// Decodes two hex digits per byte, e.g. "0aff" gives the bytes 0x0a and 0xff. "-" stands for no
// bytes. An odd length, or a pair strtol cannot read whole, fails with bytes holding only what was
// decoded so far.
bool fromHex(const std::string& hex, std::string& bytes) {
    bytes.clear();
    if (hex == "-") {
        return true;
    }
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // end must sit after both characters of the pair, so a pair like "0g" stops after one
        // digit and is rejected.
        if (end != pair.c_str() + 2) {
            return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// A service frame is the prefix made from the body's length and the message type, then the body
// itself; an empty body gives the prefix alone.
std::string frame(uint16_t type, const std::string& body) {
    const auto prefix = FramePrefix::make(static_cast<uint32_t>(body.size()), type);
    return std::string(prefix.begin(), prefix.end()) + body;
}

// The answer line for one binary send is "ok", or "error " and the channel's reason, as when no
// connection is open.
std::string sent(ChannelServer& channel, const std::string& bytes) {
    std::string error;
    return channel.sendBinary(bytes, error) ? "ok" : "error " + error;
}

// drip <METHOD> <target> <ms> [<bytes>]: the answers to METHOD and target are written <bytes>
// (1 unless given) per <ms>; 0 ms stops it.
std::string dripCommand(const std::vector<std::string>& w, ServiceState& state) {
    if (w.size() != 4 && w.size() != 5) {
        return "error usage: drip <METHOD> <target> <ms> [<bytes>]";
    }
    Drip drip;
    // std::stol throws on a word that is no number; serveControlConnection turns that into an
    // error answer.
    const long interval = std::stol(w[3]);
    const long bytes = w.size() == 5 ? std::stol(w[4]) : 1;
    // A step of at least one byte is required, because the HTTPS server's drip writer advances by
    // this many bytes per step.
    if (interval < 0 || bytes < 1) {
        return "error negative interval or no bytes per step";
    }
    drip.interval = std::chrono::milliseconds(interval);
    drip.bytes = static_cast<size_t>(bytes);
    state.setDrip(w[1], w[2], drip);
    return "ok";
}

// upload-answer <request|part|complete> <huge|endless-trailer|endless-extension|off>: the
// upload API answers that step with a hostile answer in place of its own.
std::string uploadAnswerCommand(const std::vector<std::string>& w, ServiceState& state) {
    const std::map<std::string, UploadStep> steps = {{"request", UploadStep::kRequest},
                                                     {"part", UploadStep::kPart},
                                                     {"complete", UploadStep::kComplete}};
    // Only a three-word line looks up the step; any other count falls through to the usage answer.
    // For example, "upload-answer part huge" sets the part step, while "upload-answer part" is
    // refused.
    const auto step = w.size() == 3 ? steps.find(w[1]) : steps.end();
    if (step == steps.end() || (w[2] != "huge" && w[2] != "endless-trailer" &&
                                w[2] != "endless-extension" && w[2] != "off")) {
        return "error usage: upload-answer <request|part|complete> "
               "<huge|endless-trailer|endless-extension|off>";
    }
    // "off" is stored as an empty string, which the HTTPS server takes as no hostile answer for
    // that step.
    state.setUploadAnswer(step->second, w[2] == "off" ? std::string() : w[2]);
    return "ok";
}

// upload-meta <name-hex> <value-hex> | upload-meta clear: a member added to (or all members
// taken from) the meta headers of every upload request's answer; hex, as a name may hold a space
// or a line break.
std::string uploadMetaCommand(const std::vector<std::string>& w, ServiceState& state) {
    if (w.size() == 2 && w[1] == "clear") {
        state.clearUploadMeta();
        return "ok";
    }
    std::string name;
    std::string value;
    // Both halves are hex so that a name holding a space survives word splitting, e.g. "612062" is
    // the name "a b".
    if (w.size() != 3 || !fromHex(w[1], name) || !fromHex(w[2], value)) {
        return "error usage: upload-meta <name-hex> <value-hex> | upload-meta clear";
    }
    // Each call adds one more member; only "clear" removes them.
    state.addUploadMeta(std::move(name), std::move(value));
    return "ok";
}

}  // namespace

std::string runControlCommand(const std::string& line, ServiceState& state,
                              ChannelServer& channel) {
    using Type = Schema::Server::ServerMessages;
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return "error empty command";
    }
    const std::string& command = w[0];
    const size_t n = w.size();
    if (command == "ping") {
        return "ok";
    }
    if (command == "http-requests") {
        return "ok " + state.httpJson();
    }
    if (command == "proxy-requests") {
        return "ok " + state.proxyJson();
    }
    if (command == "channel") {
        return "ok " + state.channelJson();
    }
    if (command == "uploads") {
        return "ok " + state.uploadsJson();
    }
    // The count and the timeout in milliseconds, e.g. "wait-frames 3 2000" answers "ok" once three
    // bundle frames are recorded within two seconds.
    if (command == "wait-frames" && n == 3) {
        return state.waitFrames(std::stoul(w[1]), std::chrono::milliseconds(std::stol(w[2])))
                   ? "ok"
                   : "error timeout";
    }
    if (command == "wait-channel" && n == 2) {
        return state.waitChannelOpen(std::chrono::milliseconds(std::stol(w[1]))) ? "ok"
                                                                                 : "error timeout";
    }
    // The three switches share one form, so a pointer to the matching ServiceState setter is
    // picked and called with true for "on" and false for "off".
    if ((command == "ack" || command == "pongs" || command == "check") && n == 2 &&
        (w[1] == "on" || w[1] == "off")) {
        const auto set = command == "ack"     ? &ServiceState::setAcknowledging
                         : command == "pongs" ? &ServiceState::setAnsweringPings
                                              : &ServiceState::setChecking;
        (state.*set)(w[1] == "on");
        return "ok";
    }
    // A client's connect returns once it has read the handshake's answer, which may come before
    // this service has noted the channel open: an order for the channel waits a while for that.
    static const std::set<std::string> kChannelOrders{
        "send",     "send-raw", "send-zeros", "send-text-hex", "send-text", "send-texts",
        "reconnect", "isolate",  "deisolate",  "fetch",         "close",     "drop"};
    // The wait's result is ignored: if no connection opens within 10 s, the order still runs and
    // the send itself reports the error.
    if (kChannelOrders.count(command) != 0) {
        (void)state.waitChannelOpen(std::chrono::seconds(10));
    }
    if (command == "send" && n == 3) {
        std::string body;
        if (!fromHex(w[2], body)) {
            return "error bad hex";
        }
        // The type word is read as an unsigned number and narrowed to 16 bits, e.g. "send 5 -"
        // sends the prefix for type 5 with an empty body.
        return sent(channel, frame(static_cast<uint16_t>(std::stoul(w[1])), body));
    }
    if (command == "send-raw" && n == 2) {
        std::string bytes;
        if (!fromHex(w[1], bytes)) {
            return "error bad hex";
        }
        return sent(channel, bytes);
    }
    if (command == "send-zeros" && n == 2) {  // one binary message of that many zero bytes
        return sent(channel, std::string(std::stoul(w[1]), '\0'));
    }
    if (command == "send-text-hex" && n == 2) {
        std::string text;
        if (!fromHex(w[1], text)) {
            return "error bad hex";
        }
        std::string error;
        return channel.sendText(text, error) ? "ok" : "error " + error;
    }
    if (command == "send-text" && n >= 2) {
        std::string error;
        return channel.sendText(line.substr(line.find(w[1])), error) ? "ok" : "error " + error;
    }
    if (command == "send-texts" && n == 3) {
        // <count> <text>: the same text frame many times, faster than a command for each.
        const unsigned long count = std::stoul(w[1]);
        // The count is capped before the loop, and the loop stops at the first send that fails and
        // reports its error.
        if (count > 100000) {
            return "error at most 100000 frames";
        }
        std::string error;
        for (unsigned long i = 0; i < count; ++i) {
            if (!channel.sendText(w[2], error)) {
                return "error " + error;
            }
        }
        return "ok";
    }
    // Reconnect, isolate, deisolate and fetch each serialize their protobuf message and wrap it
    // with the prefix for the matching ServerMessages type.
    if (command == "reconnect" && n == 3) {
        Schema::Server::Reconnect message;
        message.set_reason(w[1]);
        message.set_request_id(w[2]);
        return sent(channel, frame(Type::Reconnect, message.SerializeAsString()));
    }
    if (command == "isolate" && n >= 3) {
        Schema::Server::Isolate message;
        message.set_reason(w[1]);
        message.set_request_id(w[2]);
        // Each word after the request id becomes its own exclusion rule with a single value, so
        // two CIDR words give two rules.
        for (size_t i = 3; i < n; ++i) {
            message.add_exclusion_rules()->add_values(w[i]);
        }
        return sent(channel, frame(Type::Isolate, message.SerializeAsString()));
    }
    if (command == "deisolate" && n == 3) {
        Schema::Server::DeIsolate message;
        message.set_reason(w[1]);
        message.set_request_id(w[2]);
        return sent(channel, frame(Type::DeIsolate, message.SerializeAsString()));
    }
    if (command == "fetch" && n == 4) {
        Schema::Server::FetchRequestCmd message;
        message.set_path(w[1]);
        message.set_request_id(w[2]);
        message.set_reason(w[3]);
        // Fetch orders from this interface are always marked as started by a person.
        message.set_human_initiated(true);
        return sent(channel, frame(Type::FetchRequest, message.SerializeAsString()));
    }
    if (command == "close" && n <= 3) {
        std::string error;
        // Without arguments, the close uses code 1000 and the reason "service closing". A reason
        // can only be a single word, as the line is split on spaces.
        const auto code = static_cast<uint16_t>(n >= 2 ? std::stoul(w[1]) : 1000);
        return channel.close(code, n == 3 ? w[2] : "service closing", error) ? "ok"
                                                                             : "error " + error;
    }
    if (command == "drop" && n == 1) {
        std::string error;
        return channel.drop(error) ? "ok" : "error " + error;
    }
    // The body is decoded from base64 before it is stored; a line without one leaves the body as a
    // default CannedResponse holds it.
    if (command == "respond" && (n == 4 || n == 5)) {
        CannedResponse response;
        response.status = std::stoi(w[3]);
        if (n == 5) {
            const auto body = Agent::base64Decode(w[4]);
            if (!body) {
                return "error bad base64";
            }
            response.body = *body;
        }
        state.setCanned(w[1], w[2], std::move(response));
        return "ok";
    }
    if (command == "registration-merge" && n == 2) {
        const auto json = Agent::base64Decode(w[1]);
        if (!json) {
            return "error bad base64";
        }
        state.setRegistrationMerge(*json);
        return "ok";
    }
    if (command == "registration-fill" && n == 3) {
        // One member of many bytes, too large to pass through a control line as JSON.
        const size_t bytes = std::stoul(w[2]);
        // The member name is written into the JSON text as given, e.g. "registration-fill note 3"
        // stores {"note":"xxx"}.
        state.setRegistrationMerge("{\"" + w[1] + "\":\"" + std::string(bytes, 'x') + "\"}");
        return "ok";
    }
    if (command == "drip") {
        return dripCommand(w, state);
    }
    if (command == "upload-fail" && n == 3) {
        // The status is parsed before the step is checked, so a bad number is reported even for an
        // unknown step.
        const int status = std::stoi(w[2]);
        if (w[1] == "request") {
            state.setUploadFailure(UploadStep::kRequest, status);
        } else if (w[1] == "part") {
            state.setUploadFailure(UploadStep::kPart, status);
        } else if (w[1] == "complete") {
            state.setUploadFailure(UploadStep::kComplete, status);
        } else {
            return "error unknown upload step " + w[1];
        }
        return "ok";
    }
    if (command == "upload-answer") {
        return uploadAnswerCommand(w, state);
    }
    if (command == "upload-meta") {
        return uploadMetaCommand(w, state);
    }
    if (command == "proxy-status" && n == 2) {
        state.setProxyStatus(std::stoi(w[1]));
        return "ok";
    }
    // std::_Exit ends the process at once, without destructors or atexit handlers and without
    // writing an answer line.
    if (command == "quit") {
        std::_Exit(0);
    }
    // Also reached by a known command given the wrong number of words.
    return "error unknown command or arguments: " + command;
}

// Owns fd: it is closed once no more lines can be read or an answer cannot be written.
void serveControlConnection(int fd, ServiceState& state, ChannelServer& channel) {
    std::string line;
    while (readLine(fd, line)) {
        std::string answer;
        try {
            answer = runControlCommand(line, state, channel);
        } catch (const std::exception& error) {
            // A throwing command is answered with the exception's text, and the connection goes on
            // with the next line.
            answer = std::string("error ") + error.what();
        }
        if (!writeAll(fd, answer + "\n")) {
            break;
        }
    }
    close(fd);
}

}  // namespace TestService
