#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace WireTest {

// "0A 01 61" -> bytes; spaces are ignored.
inline std::string fromHex(const std::string& hex) {
    std::string out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

inline std::string toHex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
        out += buf;
    }
    return out;
}

// Collects what the protobuf runtime logs while it lives (invalid UTF-8 reports name the field).
// Tests are single-threaded, so swapping the process-wide handler is safe here.
class ProtobufLogCapture {
public:
    ProtobufLogCapture() : previous_(google::protobuf::SetLogHandler(&ProtobufLogCapture::handle)) {
        text().clear();
    }
    ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

    static std::string& text() {
        static std::string captured;
        return captured;
    }

private:
    static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        text() += message;
        text() += '\n';
    }
    google::protobuf::LogHandler* previous_;
};

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Builds a message of type T and lets the caller fill it.
template <typename T, typename Fill>
MessagePtr make(Fill fill) {
    auto msg = std::make_unique<T>();
    fill(*msg);
    return msg;
}

// A message built by the test and the bytes it must serialize to.
struct EncodeCase {
    const char* what;
    std::function<MessagePtr()> build;
    const char* hex;
};

// Every case serializes to its bytes and parses back to an equal message.
template <size_t N>
void expectEncodings(const EncodeCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MessagePtr msg = c.build();
        std::string bytes;
        ASSERT_TRUE(msg->SerializeToString(&bytes));
        EXPECT_EQ(toHex(bytes), toHex(fromHex(c.hex)));
        const MessagePtr back(msg->New());
        ASSERT_TRUE(back->ParseFromString(bytes));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *back));
    }
}

}  // namespace WireTest
