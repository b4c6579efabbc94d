#include "core/text/credential_text.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/logging/log.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::ServerComm, 0xed3a};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

std::string maskUrlCredentials(std::string_view url) {
    std::string copy(url);
    if (copy.find('@') == std::string::npos) {
        return copy;
    }
    size_t start = 0;
    const size_t scheme = copy.find("://");
    if (scheme != std::string::npos) {
        start = scheme + 3;
        if (start >= copy.size()) {
            return copy;
        }
    }
    // The password may itself hold "@" or "/", so only the last "@" is sure to end it. A path
    // holding "@" is masked with it: hiding too much is safe, showing a password is not.
    const size_t userInfoEnd = copy.rfind('@');
    const size_t colon = copy.find(':', start);
    if (colon == std::string::npos || colon + 2 > userInfoEnd) {
        return copy;
    }
    for (size_t i = colon + 1; i < userInfoEnd; ++i) {
        copy[i] = '*';
    }
    return copy;
}

std::string base64Encode(std::string_view bytes) {
    std::string text;
    try {
        text.reserve((bytes.size() + 2) / 3 * 4);
        size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            const uint32_t group = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                                   (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                                   uint32_t{static_cast<uint8_t>(bytes[i + 2])};
            text.push_back(kAlphabet[(group >> 18) & 0x3f]);
            text.push_back(kAlphabet[(group >> 12) & 0x3f]);
            text.push_back(kAlphabet[(group >> 6) & 0x3f]);
            text.push_back(kAlphabet[group & 0x3f]);
        }
        const size_t left = bytes.size() - i;
        if (left > 0) {
            uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
            if (left == 2) {
                group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
            }
            text.push_back(kAlphabet[(group >> 18) & 0x3f]);
            text.push_back(kAlphabet[(group >> 12) & 0x3f]);
            text.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=');
            text.push_back('=');
        }
    } catch (const std::exception& error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:328 {}", error.what());
        return {};
    }
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Padding is accepted only at the end, at most two characters, and only where it completes a
    // group of four.
    size_t dataLength = text.size();
    while (dataLength > 0 && text.size() - dataLength < 2 && text[dataLength - 1] == '=') {
        --dataLength;
    }
    const size_t padding = text.size() - dataLength;
    if (padding > 0 && (text.size() % 4 != 0 || dataLength % 4 < 2)) {
        return std::nullopt;
    }
    if (dataLength % 4 == 1) {
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes.reserve(dataLength / 4 * 3 + 2);
        uint32_t group = 0;
        int count = 0;
        for (size_t i = 0; i < dataLength; ++i) {
            const int8_t value = kDecodeTable[static_cast<uint8_t>(text[i])];
            if (value == kInvalid) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(value);
            if (++count == 4) {
                bytes.push_back(static_cast<char>((group >> 16) & 0xff));
                bytes.push_back(static_cast<char>((group >> 8) & 0xff));
                bytes.push_back(static_cast<char>(group & 0xff));
                group = 0;
                count = 0;
            }
        }
        if (count == 2) {
            bytes.push_back(static_cast<char>((group >> 4) & 0xff));
        } else if (count == 3) {
            bytes.push_back(static_cast<char>((group >> 10) & 0xff));
            bytes.push_back(static_cast<char>((group >> 2) & 0xff));
        }
    } catch (const std::exception& error) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:306 {} {}", text, error.what());
        return std::nullopt;
    }
    return bytes;
}

}  // namespace Agent
