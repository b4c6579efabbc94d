// libFuzzer target: any bytes as a command text whose registration key is hidden (a shell's
// script, the command that sudo logs), and as a process's arguments (the bytes split at NUL
// bytes; a text without one as the script of "/bin/sh -c"). Any local user writes these.
//
// Besides running without a fault, the masking keeps its promises: it changes nothing when it
// says so, each value it hides becomes "****" (so the text grows at most fourfold), and a
// "--key=<value>" that follows whatever the input holds is hidden: on a line of its own after a
// text, as the last argument after arguments that hold no "--" (after the agent's own "--",
// nothing is an option). With a resolver that leads every path to the agent, the masking asks it
// only about paths, and no more often in one call than it promises.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/credential_text.h"
#include "tests/fuzz/support/fuzz_check.h"

namespace {

// A value that only the appended key option holds (inputs that hold it already skip the check).
constexpr std::string_view kValue = "SeNtInEl";

bool holdsValue(std::string_view text) { return text.find(kValue) != std::string_view::npos; }

// Whether `text`, whose original ended with the value, shows no byte of it: the value is gone
// whole, the text ends with the mask, and no first part of the value stands right before it.
bool hidesTheValue(std::string_view text) {
    const std::string_view mask = Agent::kMaskedArgument;
    if (holdsValue(text) || text.size() < mask.size() ||
        text.substr(text.size() - mask.size()) != mask) {
        return false;
    }
    const std::string_view before = text.substr(0, text.size() - mask.size());
    for (size_t length = 1; length <= kValue.size() && length <= before.size(); ++length) {
        if (before.substr(before.size() - length) == kValue.substr(0, length)) {
            return false;
        }
    }
    return true;
}

// Leads every path to the agent's program and counts the questions.
struct EverythingIsTheAgent {
    int asked = 0;
    Agent::ProgramResolver resolver() {
        return [this](std::string_view word) {
            ++asked;
            check(word.find('/') != std::string_view::npos);
            return std::string("/opt/x/bin/ombrel");
        };
    }
};

void maskText(const std::string& text, const Agent::ProgramResolver& resolve = {}) {
    std::string masked = text;
    const bool changed = Agent::maskSecretText(masked, resolve);
    check(changed || masked == text);
    check(masked.size() <= 4 * text.size());
    if (changed) {
        check(masked.find(Agent::kMaskedArgument) != std::string::npos);
    }
}

void maskArguments(const std::vector<std::string>& args,
                   const Agent::ProgramResolver& resolve = {}) {
    std::vector<std::string> masked = args;
    const bool changed = Agent::maskSecretArguments(masked, {}, resolve);
    check(masked.size() == args.size());
    check(changed || masked == args);
    for (size_t i = 0; i < args.size(); ++i) {
        check(masked[i].size() <= 4 * args[i].size() + Agent::kMaskedArgument.size());
    }
}

std::vector<std::string> splitAtNul(std::string_view bytes) {
    std::vector<std::string> args;
    size_t begin = 0;
    while (true) {
        const size_t end = bytes.find('\0', begin);
        args.emplace_back(bytes.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) {
            return args;
        }
        begin = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    maskText(text);
    EverythingIsTheAgent links;
    maskText(text, links.resolver());
    check(links.asked <= Agent::kMaxResolvedWords);

    // Two line ends: one may be taken by a backslash that continues the text's last line.
    if (!holdsValue(text)) {
        std::string withKey = text + "\n\n x --key=" + std::string(kValue);
        maskText(withKey);
        check(Agent::maskSecretText(withKey));
        check(hidesTheValue(withKey));
    }

    std::vector<std::string> args = splitAtNul(text);
    if (args.size() == 1) {
        args = {"/bin/sh", "-c", text};
    }
    maskArguments(args);
    links.asked = 0;
    maskArguments(args, links.resolver());
    check(links.asked <= Agent::kMaxResolvedWords);

    const bool endsOptions = std::find(args.begin() + 1, args.end(), "--") != args.end();
    if (!endsOptions && !holdsValue(text)) {
        args.push_back("--key=" + std::string(kValue));
        std::vector<std::string> masked = args;
        check(Agent::maskSecretArguments(masked));
        check(hidesTheValue(masked.back()));
    }
    return 0;
}
