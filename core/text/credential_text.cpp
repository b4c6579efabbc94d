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

namespace {

// The long option names that getopt_long takes for "key": the whole name and the abbreviations
// that no other enrolment option shares.
bool isKeyOption(std::string_view name) { return name == "key" || name == "ke" || name == "k"; }

bool namesTheAgent(std::string_view arg) {
    const size_t slash = arg.rfind('/');
    return arg.substr(slash == std::string_view::npos ? 0 : slash + 1) == "ombrel";
}

// Options of the enrolment mode that take no value; one of them may precede "K" in a cluster.
bool isFlagOption(char c) { return c == 'R' || c == 'C' || c == 'S'; }

}  // namespace

bool maskSecretArguments(std::vector<std::string>& args) {
    bool masked = false;
    bool agentArguments = !args.empty() && namesTheAgent(args[0]);
    bool maskNext = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string& arg = args[i];
        if (maskNext) {
            arg = std::string(kMaskedArgument);
            masked = true;
            maskNext = false;
            continue;
        }
        if (arg == "--") {
            break;
        }
        const std::string_view text(arg);
        if (text.size() > 2 && text.compare(0, 2, "--") == 0) {
            const size_t equals = text.find('=');
            if (isKeyOption(
                    text.substr(2, equals == std::string_view::npos ? equals : equals - 2))) {
                if (equals == std::string_view::npos) {
                    maskNext = true;
                } else if (equals + 1 < text.size()) {
                    arg = arg.substr(0, equals + 1) + std::string(kMaskedArgument);
                    masked = true;
                }
            }
            continue;
        }
        if (agentArguments && text.size() > 1 && text[0] == '-' && text[1] != '-') {
            for (size_t c = 1; c < text.size(); ++c) {
                if (isFlagOption(text[c])) {
                    continue;
                }
                if (text[c] == 'K') {
                    if (c + 1 < text.size()) {
                        arg = arg.substr(0, c + 1) + std::string(kMaskedArgument);
                        masked = true;
                    } else {
                        maskNext = true;
                    }
                }
                break;  // "H" takes the rest as its value; anything else ends the cluster
            }
            continue;
        }
        // A wrapper's argument that starts the agent: what follows are the agent's arguments.
        if (namesTheAgent(text)) {
            agentArguments = true;
        }
    }
    return masked;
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
