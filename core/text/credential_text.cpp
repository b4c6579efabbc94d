#include "core/text/credential_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/logging/log.h"
#include "shared/string_utils.h"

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

// The agent's program under its own name or a renamed copy of it ("ombrel-new"): hiding a value
// that meant something else is safe, showing the key is not.
bool namesTheAgent(std::string_view arg) {
    const size_t slash = arg.rfind('/');
    return startsWith(arg.substr(slash == std::string_view::npos ? 0 : slash + 1), "ombrel");
}

// Options of the enrolment mode that take no value; one of them may precede "K" in a cluster.
bool isFlagOption(char c) { return c == 'R' || c == 'C' || c == 'S'; }

// Where the value of a "-K" in the option cluster `text` begins (the size of `text` when the value
// is the next word), or npos when the cluster holds no "-K".
size_t shortKeyValueAt(std::string_view text) {
    if (text.size() < 2 || text[0] != '-' || text[1] == '-') {
        return std::string_view::npos;
    }
    for (size_t c = 1; c < text.size(); ++c) {
        if (!isFlagOption(text[c])) {
            // "H" takes the rest as its value; anything else ends the cluster
            return text[c] == 'K' ? c + 1 : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// Tells the agent's program by a word's name or, for a path, by the file the resolver says it
// leads to; a path whose file the resolver could not tell counts as the agent's. One judge serves
// one masking call, which it limits to kMaxResolvedWords resolutions.
class ProgramJudge {
public:
    explicit ProgramJudge(const ProgramResolver& resolve) : resolve_(resolve) {}

    bool canResolve() const { return resolve_ && resolutionsLeft_ > 0; }

    // `keyMayFollow`: a "-K" follows the word, so the file it leads to can change what is hidden.
    bool namesAgent(std::string_view word, bool keyMayFollow) {
        if (namesTheAgent(word)) {
            return true;
        }
        if (!keyMayFollow || !canResolve() || word.empty() || word[0] == '-' ||
            word.find('/') == std::string_view::npos) {
            return false;
        }
        --resolutionsLeft_;
        const std::optional<std::string> file = resolve_(word);
        return !file || namesTheAgent(*file);
    }

private:
    const ProgramResolver& resolve_;
    int resolutionsLeft_ = kMaxResolvedWords;
};

// Calls `onKey(i, from)` for every word `i` of one command line (`words[0]` is the program) that
// holds the registration key from its byte `from` to its end. `runsAgent`: the program is the
// agent's whatever `words[0]` calls it (the executable it names is known to be the agent's).
// `resolveProgram`: `words[0]` may be judged by the file it leads to (a process's argv[0] need not
// be, its executable is known).
template <typename Word, typename OnKey>
void findKeyValues(const std::vector<Word>& words, bool runsAgent, bool resolveProgram,
                   ProgramJudge& judge, OnKey&& onKey) {
    if (words.empty()) {
        return;
    }
    // Only a word that a "-K" follows is worth resolving.
    size_t lastShortKey = 0;
    for (size_t i = words.size() - 1; i > 0 && judge.canResolve(); --i) {
        if (shortKeyValueAt(words[i]) != std::string_view::npos) {
            lastShortKey = i;
            break;
        }
    }
    bool agentArguments =
        runsAgent ||
        (resolveProgram ? judge.namesAgent(words[0], lastShortKey > 0) : namesTheAgent(words[0]));
    bool maskNext = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view text(words[i]);
        if (maskNext) {
            onKey(i, size_t{0});
            maskNext = false;
            continue;
        }
        if (text == "--") {
            if (agentArguments) {
                break;  // the agent's option parser stops here
            }
            continue;  // a wrapper's own end of options: the command it runs follows
        }
        if (text.size() > 2 && text.compare(0, 2, "--") == 0) {
            const size_t equals = text.find('=');
            if (isKeyOption(
                    text.substr(2, equals == std::string_view::npos ? equals : equals - 2))) {
                if (equals == std::string_view::npos) {
                    maskNext = true;
                } else if (equals + 1 < text.size()) {
                    onKey(i, equals + 1);
                }
            }
            continue;
        }
        if (agentArguments && text.size() > 1 && text[0] == '-' && text[1] != '-') {
            const size_t value = shortKeyValueAt(text);
            if (value < text.size()) {
                onKey(i, value);
            } else if (value == text.size()) {
                maskNext = true;
            }
            continue;
        }
        // A wrapper's argument that starts the agent: what follows are the agent's arguments.
        if (!agentArguments && judge.namesAgent(text, i < lastShortKey)) {
            agentArguments = true;
        }
    }
}

// A text can carry the key only when it names the agent (for "-K"), holds a path that may lead to
// it, followed by a "K", or holds a long option that may be "--key". The check keeps the word
// splitting off the common path.
bool mayHoldKey(std::string_view text, const ProgramJudge& judge) {
    return text.find("--k") != std::string_view::npos ||
           text.find("ombrel") != std::string_view::npos ||
           (judge.canResolve() && text.find('/') != std::string_view::npos &&
            text.find('K', text.find('/')) != std::string_view::npos);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Ends a command: list and pipeline operators, subshells, command substitution.
bool endsCommand(char c) {
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`';
}

// One word of a command text: where it stands in the text, quotes included, and what it says
// once quotes and escapes are taken away. `from[k]` and `to[k]` are where the text gives the
// value's byte k; `from[k]` includes a quote opened just before it, so that hiding a value from
// byte k on takes its quotes with it.
struct ShellWord {
    size_t begin = 0;
    size_t end = 0;
    std::string value;
    std::vector<size_t> from;
    std::vector<size_t> to;
    size_t openedAt = std::string::npos;  // an opening quote not yet followed by a byte

    void openQuote(size_t at) { openedAt = std::min(openedAt, at); }

    void add(char c, size_t sourceBegin, size_t sourceEnd) {
        value.push_back(c);
        from.push_back(std::min(openedAt, sourceBegin));
        to.push_back(sourceEnd);
        openedAt = std::string::npos;
    }
};

using ShellCommand = std::vector<ShellWord>;

// Splits a command text into commands and words as a POSIX shell does, with blanks, quotes,
// backslashes and line continuations; expansions are left as written. With `literalQuotes`,
// quotes are ordinary characters (for a text whose quotes do not pair up). Sets `quoteLeftOpen`
// when a quote runs to the end of the text.
std::vector<ShellCommand> splitCommands(std::string_view text, bool literalQuotes,
                                        bool& quoteLeftOpen) {
    std::vector<ShellCommand> commands(1);
    ShellWord word;
    bool inWord = false;
    const auto endWord = [&](size_t at) {
        if (inWord) {
            word.end = at;
            commands.back().push_back(std::move(word));
            word = ShellWord();
            inWord = false;
        }
    };
    const auto startWord = [&](size_t at) {
        if (!inWord) {
            word.begin = at;
            inWord = true;
        }
    };
    quoteLeftOpen = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isBlank(c)) {
            endWord(i);
            ++i;
            continue;
        }
        // Redirections ("<", ">>", "2>&1", "&>"): their targets are more words of the same
        // command, and their "&" ends no command.
        if (c == '<' || c == '>' || (c == '&' && i + 1 < text.size() && text[i + 1] == '>')) {
            endWord(i);
            i += (c != '&' && i + 1 < text.size() && text[i + 1] == '&') ? 2 : 1;
            continue;
        }
        if (endsCommand(c)) {
            endWord(i);
            if (!commands.back().empty()) {
                commands.emplace_back();
            }
            ++i;
            continue;
        }
        if (literalQuotes) {
            startWord(i);
            word.add(c, i, i + 1);
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                i += 2;  // a line continuation joins what stands on both sides
                continue;
            }
            startWord(i);
            if (i + 1 < text.size()) {
                word.add(text[i + 1], i, i + 2);
                i += 2;
            } else {
                word.add(c, i, i + 1);
                ++i;
            }
            continue;
        }
        startWord(i);
        if (c == '\'') {
            word.openQuote(i);
            const size_t close = text.find('\'', i + 1);
            const size_t stop = close == std::string_view::npos ? text.size() : close;
            for (size_t k = i + 1; k < stop; ++k) {
                word.add(text[k], k, k + 1);
            }
            quoteLeftOpen = quoteLeftOpen || close == std::string_view::npos;
            i = close == std::string_view::npos ? stop : close + 1;
            continue;
        }
        if (c == '"') {
            word.openQuote(i);
            size_t k = i + 1;
            for (; k < text.size() && text[k] != '"'; ++k) {
                const char next = k + 1 < text.size() ? text[k + 1] : '\0';
                if (text[k] == '\\' && next == '\n') {
                    ++k;
                } else if (text[k] == '\\' &&
                           (next == '"' || next == '\\' || next == '$' || next == '`')) {
                    word.add(next, k, k + 2);
                    ++k;
                } else {
                    word.add(text[k], k, k + 1);
                }
            }
            quoteLeftOpen = quoteLeftOpen || k >= text.size();
            i = k < text.size() ? k + 1 : k;
            continue;
        }
        word.add(c, i, i + 1);
        ++i;
    }
    endWord(text.size());
    return commands;
}

using TextRange = std::pair<size_t, size_t>;  // begin and end of bytes to hide

// How deep quoted command texts inside command texts are searched (sh -c "su -c '...'").
constexpr int kMaxNesting = 4;

void collectKeyRanges(std::string_view text, bool literalQuotes, int depth, ProgramJudge& judge,
                      std::vector<TextRange>& ranges) {
    if (!mayHoldKey(text, judge)) {
        return;
    }
    bool openQuote = false;
    const std::vector<ShellCommand> commands = splitCommands(text, literalQuotes, openQuote);
    if (openQuote) {
        // Where a quote does not close, its words are guesses; the words that a quote-blind
        // reading sees are hidden too.
        collectKeyRanges(text, true, depth, judge, ranges);
    }
    for (const ShellCommand& command : commands) {
        std::vector<std::string_view> values;
        values.reserve(command.size());
        for (const ShellWord& word : command) {
            values.emplace_back(word.value);
        }
        findKeyValues(values, false, true, judge, [&](size_t index, size_t from) {
            const ShellWord& word = command[index];
            ranges.emplace_back(from == 0 ? word.begin : word.from[from], word.end);
        });
        if (depth >= kMaxNesting) {
            continue;
        }
        // A quoted word that is itself a command text, as the argument of "sh -c" is.
        for (const ShellWord& word : command) {
            if (word.value.find_first_of(" \t\n;&|") == std::string::npos) {
                continue;
            }
            std::vector<TextRange> inner;
            collectKeyRanges(word.value, false, depth + 1, judge, inner);
            for (const auto& [begin, end] : inner) {
                ranges.emplace_back(word.from[begin], word.to[end - 1]);
            }
        }
    }
}

bool maskText(std::string& text, ProgramJudge& judge) {
    std::vector<TextRange> ranges;
    collectKeyRanges(text, false, 0, judge, ranges);
    if (ranges.empty()) {
        return false;
    }
    std::sort(ranges.begin(), ranges.end());
    std::string masked;
    masked.reserve(text.size());
    size_t copied = 0;
    for (size_t r = 0; r < ranges.size();) {
        const size_t begin = std::max(ranges[r].first, copied);
        size_t end = ranges[r].second;
        // Overlapping ranges are hidden as one, so one "****" stands for one value.
        for (++r; r < ranges.size() && ranges[r].first < end; ++r) {
            end = std::max(end, ranges[r].second);
        }
        if (end <= begin) {
            continue;
        }
        masked.append(text, copied, begin - copied);
        masked.append(kMaskedArgument);
        copied = end;
    }
    masked.append(text, copied, std::string::npos);
    text = std::move(masked);
    return true;
}

}  // namespace

bool maskSecretText(std::string& text, const ProgramResolver& resolve) {
    ProgramJudge judge(resolve);
    return maskText(text, judge);
}

bool maskSecretArguments(std::vector<std::string>& args, std::string_view exePath,
                         const ProgramResolver& resolve) {
    ProgramJudge judge(resolve);
    bool masked = false;
    // An argument that is a command text of its own (sh -c "...") carries the key inside it.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].find_first_of(" \t\n") != std::string::npos) {
            masked = maskText(args[i], judge) || masked;
        }
    }
    findKeyValues(args, namesTheAgent(exePath), false, judge, [&](size_t index, size_t from) {
        std::string& arg = args[index];
        arg = arg.substr(0, from) + std::string(kMaskedArgument);
        masked = true;
    });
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
