/*
 * Builds the bundle header frame that goes in front of a bundle file, and decodes frames from the
 * service into a ServerCommand. parseServerFrame checks a received frame in a fixed order: there
 * is at least a prefix, the version is known, the flags are zero, the declared length equals the
 * bytes after the prefix, and the type is one of five whose body parses. It returns nullopt at the
 * first failure, after a rate-limited log. For every order other than BundleAck it then caps the
 * request id, reason and path through bound, which names the first overlong text in refusal rather
 * than rejecting the frame. Neither function keeps state between calls.
 */
#include "comms/channel/frame_codec.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "comms/registration/registration_response.h"
#include "core/logging/log.h"
#include "core/logging/log_rate_limit.h"
#include "schemas/frame_prefix.h"
#include "server/server.pb.h"
#include "telemetry/telemetry.pb.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::ServerComm, 0x16e02};

using ServerType = Schema::Server::ServerMessages;

// The request id and reason of an order are bounded as the same values of a registration answer;
// a path must leave room for its terminating NUL within PATH_MAX.
constexpr size_t kMaxOrderPathBytes = PATH_MAX - 1;

// Cuts `text` to at most `limit` bytes without splitting a character (protobuf has checked that
// the text is UTF-8); when it was longer, `refusal` names it unless an earlier text did.
void bound(const char* name, std::string& text, size_t limit, std::string& refusal) {
    // At or under the limit the text is kept whole and refusal is left alone, so an empty text
    // never sets it.
    if (text.size() <= limit) {
        return;
    }
    std::string why = fmt::format("{} of {} bytes over the bound of {}", name, text.size(), limit);
    OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:195 {}", why);
    // Only the first overlong text is named. boundOrderTexts checks request id, then reason, then
    // path, so when both reason and path are too long the refusal names reason.
    if (refusal.empty()) {
        refusal = std::move(why);
    }
    // cut starts at limit, which is a valid index because text.size() > limit. The loop steps back
    // while that byte is a UTF-8 continuation byte (10xxxxxx), so the kept bytes end on a
    // character boundary. Example: limit 5, with é as two bytes at indexes 4 and 5; text[5] is a
    // continuation byte, so cut drops to 4 and four bytes remain.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
}

// The request id and reason of every order, and the path of a fetch order.
void boundOrderTexts(ServerCommand& command) {
    bound("request_id", command.requestId, kMaxIdentifierBytes, command.refusal);
    bound("reason", command.reason, kMaxIdentifierBytes, command.refusal);
    bound("path", command.path, kMaxOrderPathBytes, command.refusal);
}

}  // namespace

std::vector<uint8_t> buildBundleHeaderFrame(uint32_t telemetryCount, uint64_t seqnum,
                                            uint32_t checksum) {
    telem::AgentBundleHeader header;
    header.set_telemetry_count(telemetryCount);
    header.set_seqnum(seqnum);
    header.set_next_frame_checksum(checksum);
    const std::string body = header.SerializeAsString();

    // One buffer holds prefix and body. The prefix length counts the serialized header only, never
    // the bundle bytes that the caller places after it.
    std::vector<uint8_t> frame(FramePrefix::kSize + body.size());
    FramePrefix prefix;
    prefix.length = static_cast<uint32_t>(body.size());
    prefix.type = static_cast<uint16_t>(telem::AgentMessages::BundleHeader);
    prefix.writeTo(frame.data());
    std::copy(body.begin(), body.end(), frame.begin() + FramePrefix::kSize);
    return frame;
}

std::optional<ServerCommand> parseServerFrame(const std::vector<char>& frame) {
    if (frame.size() < FramePrefix::kSize) {
        OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:92 size:{}", frame.size());
        return std::nullopt;
    }
    // The size check above ensures that kSize bytes are there to parse.
    const FramePrefix prefix = FramePrefix::parse(reinterpret_cast<const uint8_t*>(frame.data()));
    if (prefix.version != FramePrefix::kVersion) {
        // The frame's version.
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:52 {}", unsigned{prefix.version});
        return std::nullopt;
    }
    if (prefix.flags != 0) {
        // The frame's flags.
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:59 {}", unsigned{prefix.flags});
        return std::nullopt;
    }
    // frame.size() is at least kSize here, so this cannot wrap. A frame with extra trailing bytes
    // or a short body fails the equality and is dropped whole.
    const size_t bodySize = frame.size() - FramePrefix::kSize;
    if (prefix.length != bodySize) {
        OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:68 Expected: {}, Got: {}", prefix.length,
                           bodySize);
        return std::nullopt;
    }
    const std::string body(frame.data() + FramePrefix::kSize, bodySize);

    ServerCommand command;
    // Set before the switch, but an unknown type still ends in nullopt, so only the five accepted
    // kinds ever leave the function.
    command.type = static_cast<Wire::ServerMessageKind>(prefix.type);
    switch (prefix.type) {
        case ServerType::BundleAck: {
            Schema::Server::BundleAck ack;
            if (!ack.ParseFromString(body)) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:113 protobuf error");
                return std::nullopt;
            }
            command.seqnum = ack.seqnum();
            command.errcode = ack.errcode();
            // Strings are moved out of the parsed message, which is discarded at the end of its
            // case.
            command.msg = std::move(*ack.mutable_msg());
            break;
        }
        case ServerType::Reconnect: {
            Schema::Server::Reconnect reconnect;
            if (!reconnect.ParseFromString(body)) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:127 protobuf error");
                return std::nullopt;
            }
            command.reason = std::move(*reconnect.mutable_reason());
            command.requestId = std::move(*reconnect.mutable_request_id());
            break;
        }
        case ServerType::Isolate: {
            Schema::Server::Isolate isolate;
            if (!isolate.ParseFromString(body)) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:140 protobuf error");
                return std::nullopt;
            }
            command.reason = std::move(*isolate.mutable_reason());
            command.requestId = std::move(*isolate.mutable_request_id());
            for (auto& rule : *isolate.mutable_exclusion_rules()) {
                for (auto& value : *rule.mutable_values()) {
                    command.exclusionValues.push_back(std::move(value));
                }
            }
            break;
        }
        case ServerType::DeIsolate: {
            Schema::Server::DeIsolate deIsolate;
            if (!deIsolate.ParseFromString(body)) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:163 protobuf error");
                return std::nullopt;
            }
            command.reason = std::move(*deIsolate.mutable_reason());
            command.requestId = std::move(*deIsolate.mutable_request_id());
            break;
        }
        case ServerType::FetchRequest: {
            Schema::Server::FetchRequestCmd fetch;
            if (!fetch.ParseFromString(body)) {
                OMBREL_LOG_LIMITED('E', kLog, "{:02d} {:x}:176 protobuf error");
                return std::nullopt;
            }
            command.path = std::move(*fetch.mutable_path());
            command.requestId = std::move(*fetch.mutable_request_id());
            command.reason = std::move(*fetch.mutable_reason());
            command.humanInitiated = fetch.human_initiated();
            command.resourceType = fetch.type();
            break;
        }
        default:
            // A message type the agent does not take.
            OMBREL_LOG_LIMITED('W', kLog, "{:02d} {:x}:187 [{}]", unsigned{prefix.type});
            return std::nullopt;
    }
    // Acknowledgement texts are left whole. Bounding the order texts after decoding means an
    // overlong order still yields a command that the caller can answer with its refusal.
    if (command.type != Wire::ServerMessageKind::kBundleAck) {
        boundOrderTexts(command);
    }
    return command;
}

}  // namespace Agent::Comms
