/*
 * Checks that the agent's registration key is replaced by four asterisks wherever it is passed, in
 * a process's argument list and in shell command texts, while every other word stays as it was.
 * Agent::maskSecretArguments edits the list in place and Agent::maskSecretText edits a whole text;
 * each returns whether anything changed, and every case checks that return against whether the
 * expected result differs from the input. The long option --key is hidden after any program. -K is
 * hidden only where the program is known as the agent: by argv[0], by the executable path, or by
 * the file a path leads to as a ProgramResolver reports it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/credential_text.h"

namespace {

using Args = std::vector<std::string>;

// Runs through getopt's forms: a value as the next word, a value after '=', unique prefixes of
// --key such as --ke and --k, and -K alone, ending a cluster of flags, or with its value attached.
// The word after --key or -K is its value even when it reads '--'. A '--' standing on its own ends
// the options, and a K inside another option's attached value, as in -HKeys.example, belongs to
// that value.
TEST(SecretArguments, TheRegistrationKeyIsHiddenInEveryFormGetoptAccepts) {
    const struct {
        // Names the case in the trace printed when an expectation fails.
        const char* what;
        Args args;
        Args expected;
    } cases[] = {
        {"long option, value apart",
         {"/opt/a/bin/ombrel", "--key", "K3y", "--server", "reg.example", "--register"},
         {"/opt/a/bin/ombrel", "--key", "****", "--server", "reg.example", "--register"}},
        {"long option with =", {"ombrel", "--key=K3y", "-R"}, {"ombrel", "--key=****", "-R"}},
        {"abbreviations", {"ombrel", "--ke", "a", "--k=b"}, {"ombrel", "--ke", "****", "--k=****"}},
        {"a value that looks like an option",
         {"ombrel", "--key", "--", "x"},
         {"ombrel", "--key", "****", "x"}},
        {"short option, value apart", {"./ombrel", "-K", "K3y"}, {"./ombrel", "-K", "****"}},
        {"short option, value attached", {"ombrel", "-KK3y"}, {"ombrel", "-K****"}},
        {"short option ending a cluster",
         {"ombrel", "-RCK", "K3y", "-RKK3y"},
         {"ombrel", "-RCK", "****", "-RK****"}},
        {"a server value holding K is no key",
         {"ombrel", "-HKeys.example", "x"},
         {"ombrel", "-HKeys.example", "x"}},
        {"through a wrapper",
         {"sudo", "-u", "root", "/opt/a/bin/ombrel", "-K", "K3y"},
         {"sudo", "-u", "root", "/opt/a/bin/ombrel", "-K", "****"}},
        {"long option in any program",
         {"/bin/sh", "-c", "x", "--key", "K3y"},
         {"/bin/sh", "-c", "x", "--key", "****"}},
        {"-K means something else elsewhere", {"ssh", "-K", "host"}, {"ssh", "-K", "host"}},
        {"nothing after --", {"ombrel", "--", "--key", "x"}, {"ombrel", "--", "--key", "x"}},
        {"past a wrapper's own --",
         {"env", "--", "/opt/a/bin/ombrel", "-K", "K3y", "--key", "K3y"},
         {"env", "--", "/opt/a/bin/ombrel", "-K", "****", "--key", "****"}},
        {"the agent's -- after a wrapper's",
         {"sudo", "--", "ombrel", "--", "-K", "x"},
         {"sudo", "--", "ombrel", "--", "-K", "x"}},
        {"other long options and empty values stay",
         {"ombrel", "--keys", "x", "--key="},
         {"ombrel", "--keys", "x", "--key="}},
        {"a key option cut off at the end", {"ombrel", "--key"}, {"ombrel", "--key"}},
        {"the program's own name is no option", {"--key", "x"}, {"--key", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy is masked so that c.args stays whole for the comparison that gives the expected
        // return.
        Args args = c.args;
        const bool masked = Agent::maskSecretArguments(args);
        EXPECT_EQ(args, c.expected);
        // Unchanged cases such as ssh -K host expect false, so a true return has to come with a
        // changed word.
        EXPECT_EQ(masked, c.expected != c.args);
    }
}

// The agent's program run under another name: a renamed copy, a link of another name (whose
// executable is the file it leads to), another argv[0] (exec -a). "-K" is hidden wherever the
// executable or the name the program was given is the agent's, and only there.
TEST(SecretArguments, TheAgentRunUnderAnotherNameIsKnownByItsExecutable) {
    const struct {
        const char* what;
        // The process's executable; the second case gives "", no executable, so argv[0] alone,
        // ./ombrel.old, has to mark the agent.
        const char* exePath;
        Args args;
        Args expected;
    } cases[] = {
        {"a renamed copy",
         "/opt/a/bin/ombrel-new",
         {"/opt/a/bin/ombrel-new", "-K", "K3y"},
         {"/opt/a/bin/ombrel-new", "-K", "****"}},
        {"a renamed copy, executable not known",
         "",
         {"./ombrel.old", "-RKK3y"},
         {"./ombrel.old", "-RK****"}},
        {"a link of another name",
         "/opt/a/bin/ombrel",
         {"/usr/local/bin/agentctl", "-K", "K3y"},
         {"/usr/local/bin/agentctl", "-K", "****"}},
        {"another argv[0]",
         "/opt/a/bin/ombrel",
         {"[kworker/0:1]", "-RKK3y", "--key=K3y"},
         {"[kworker/0:1]", "-RK****", "--key=****"}},
        {"another argv[0] naming the agent",
         "/usr/bin/ssh",
         {"ombrel", "-K", "K3y"},
         {"ombrel", "-K", "****"}},
        {"a wrapper starting a renamed copy",
         "/usr/bin/env",
         {"env", "ombrel-new", "-K", "K3y"},
         {"env", "ombrel-new", "-K", "****"}},
        {"-K of another program",
         "/usr/bin/ssh",
         {"agentctl", "-K", "host"},
         {"agentctl", "-K", "host"}},
        {"a folder named like the agent is no agent",
         "/opt/ombrel/bin/helper",
         {"helper", "-K", "x"},
         {"helper", "-K", "x"}},
        {"the agent's own -- still ends its options",
         "/opt/a/bin/ombrel",
         {"agentctl", "--", "-K", "x"},
         {"agentctl", "--", "-K", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Args args = c.args;
        // With the executable counted beside argv[0], a link named agentctl whose executable is
        // the agent's is masked, while agentctl run from ssh's executable keeps its -K value.
        EXPECT_EQ(Agent::maskSecretArguments(args, c.exePath), c.expected != c.args);
        EXPECT_EQ(args, c.expected);
    }
}

// A wrapper (timeout, nice, env, a shell) handed the agent's program through a link of another
// name: the file a path leads to tells the agent, and only a path that a "-K" follows is looked up.
TEST(SecretArguments, AWrappersProgramIsJudgedByTheFileItLeadsTo) {
    // Each path on the left leads to the file on the right; the resolver gives no file for any
    // other word, so /opt/x/bin/gone hides nothing.
    const std::map<std::string, std::string> links{
        {"/opt/x/bin/agentctl", "/opt/x/bin/ombrel"},
        {"bin/agentctl", "/opt/x/bin/ombrel"},
        {"/usr/local/bin/s", "/usr/bin/ssh"},
    };
    // Every word passed to the resolver, in order, so a case can check which paths were looked up
    // and that bare names and option words were not.
    std::vector<std::string> asked;
    const Agent::ProgramResolver resolve = [&](std::string_view word) {
        asked.emplace_back(word);
        const auto link = links.find(std::string(word));
        return link != links.end() ? link->second : std::string();
    };
    // For a limit of N, the list is env, the paths /p0 to /p(2N-1), then -K x; none of the paths
    // resolves, so the list stays unchanged.
    Args manyPaths{"env"};
    for (int i = 0; i < 2 * Agent::kMaxResolvedWords; ++i) {
        manyPaths.push_back("/p" + std::to_string(i));
    }
    manyPaths.insert(manyPaths.end(), {"-K", "x"});
    // Only /p0 to /p(N-1), the first kMaxResolvedWords words after env, may be asked; the look-ups
    // stop there however many paths follow.
    const Args firstPaths(manyPaths.begin() + 1, manyPaths.begin() + 1 + Agent::kMaxResolvedWords);

    const struct {
        const char* what;
        Args args;
        Args expected;
        // The words the resolver must receive, in order; empty where no look-up may happen.
        Args asked;
    } cases[] = {
        {"a link behind a wrapper",
         {"timeout", "20", "/opt/x/bin/agentctl", "-K", "K3y", "/tmp/out"},
         {"timeout", "20", "/opt/x/bin/agentctl", "-K", "****", "/tmp/out"},
         {"/opt/x/bin/agentctl"}},
        {"a relative path behind wrappers",
         {"sudo", "-u", "root", "/usr/bin/nice", "-n", "5", "bin/agentctl", "-RKK3y"},
         {"sudo", "-u", "root", "/usr/bin/nice", "-n", "5", "bin/agentctl", "-RK****"},
         {"/usr/bin/nice", "bin/agentctl"}},
        {"a link to another program",
         {"timeout", "20", "/usr/local/bin/s", "-K", "host"},
         {"timeout", "20", "/usr/local/bin/s", "-K", "host"},
         {"/usr/local/bin/s"}},
        // An option word is no program, whatever path it carries: looked up, a path that leads
        // nowhere would count as the agent's and hide another program's value.
        {"a wrapper's option that holds a path",
         {"env", "-C/tmp", "/usr/local/bin/s", "-K", "host"},
         {"env", "-C/tmp", "/usr/local/bin/s", "-K", "host"},
         {"/usr/local/bin/s"}},
        {"a path that leads nowhere",
         {"timeout", "20", "/opt/x/bin/gone", "-K", "x"},
         {"timeout", "20", "/opt/x/bin/gone", "-K", "x"},
         {"/opt/x/bin/gone"}},
        // Found through a search path the record does not carry; its own record hides the key.
        {"a bare name is not looked up",
         {"timeout", "20", "agentctl", "-K", "x"},
         {"timeout", "20", "agentctl", "-K", "x"},
         {}},
        {"no -K follows: nothing to look up",
         {"cp", "/opt/x/bin/agentctl", "/tmp/a", "--key=K3y"},
         {"cp", "/opt/x/bin/agentctl", "/tmp/a", "--key=****"},
         {}},
        {"the agent's own -- still ends its options",
         {"env", "/opt/x/bin/agentctl", "--", "-K", "x"},
         {"env", "/opt/x/bin/agentctl", "--", "-K", "x"},
         {"/opt/x/bin/agentctl"}},
        {"a shell text through a wrapper",
         {"/bin/sh", "-c",
          "cd / && timeout 20 /opt/x/bin/agentctl -K 'K3y'; /usr/local/bin/s -K h"},
         {"/bin/sh", "-c", "cd / && timeout 20 /opt/x/bin/agentctl -K ****; /usr/local/bin/s -K h"},
         {"/opt/x/bin/agentctl", "/usr/local/bin/s"}},
        {"a bounded number of look-ups", manyPaths, manyPaths, firstPaths},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // asked is shared by every case, so it is emptied before each call.
        asked.clear();
        Args args = c.args;
        // No executable path is given, so only argv[0] and the resolver's answers can mark the
        // agent; in the relative-path case /usr/bin/nice is asked too and gets no file.
        EXPECT_EQ(Agent::maskSecretArguments(args, {}, resolve), c.expected != c.args);
        EXPECT_EQ(args, c.expected);
        EXPECT_EQ(asked, c.asked);
    }

    // The command sudo logs, whose program is a path as sudo found it.
    const struct {
        // A command line as one text, as sudo records it; paths in it are looked up just as in
        // argument lists.
        std::string text;
        std::string expected;
    } texts[] = {
        {"/opt/x/bin/agentctl -K K3y -R; ssh -K host",
         "/opt/x/bin/agentctl -K **** -R; ssh -K host"},
        {"/opt/x/bin/agentctl -RK'K3y'", "/opt/x/bin/agentctl -RK****"},
        {"/usr/bin/timeout 20 /opt/x/bin/agentctl -K K3y",
         "/usr/bin/timeout 20 /opt/x/bin/agentctl -K ****"},
        {"/usr/local/bin/s -K host", "/usr/local/bin/s -K host"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        std::string text = t.text;
        // The ssh -K host after ';' stays, because a bare name is not looked up and ssh is not the
        // agent.
        EXPECT_EQ(Agent::maskSecretText(text, resolve), t.expected != t.text);
        EXPECT_EQ(text, t.expected);
    }
}

// Configuration managers and start-up scripts hand the enrolment command to a shell as one text,
// often among other lines.
TEST(SecretArguments, TheRegistrationKeyIsHiddenInsideCommandTexts) {
    // Each case is shell syntax the masking must read: newlines, ';', '&&', '|', quotes, line
    // continuation, redirections and $( ). A whole quoted value, even an empty one, becomes one
    // ****, so its quotes go too, and the apostrophe in it's does not keep the rest of the text
    // from being searched.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"one command", "ombrel --key K3y -H reg.example -R",
         "ombrel --key **** -H reg.example -R"},
        {"among other lines", "set -e\ncd /tmp\n/opt/a/bin/ombrel -K K3y -H reg -R\necho done",
         "set -e\ncd /tmp\n/opt/a/bin/ombrel -K **** -H reg -R\necho done"},
        {"after && with quoted values",
         "curl -fsS https://x | sh && ombrel -RK\"K3y\" --k='K 3y' --key=\"K3y\"",
         "curl -fsS https://x | sh && ombrel -RK**** --k=**** --key=****"},
        {"a quoted value with blanks", "ombrel -K 'K 3y' -R", "ombrel -K **** -R"},
        {"an empty value", "ombrel --key '' -R", "ombrel --key **** -R"},
        {"a quoted agent path", "\"$ROOT/bin/ombrel\" -K K3y", "\"$ROOT/bin/ombrel\" -K ****"},
        {"line continuation", "ombrel \\\n  -K K3y", "ombrel \\\n  -K ****"},
        {"redirections", "ombrel >/dev/null 2>&1 &>x -K K3y", "ombrel >/dev/null 2>&1 &>x -K ****"},
        {"command substitution", "x=$(ombrel -K K3y)", "x=$(ombrel -K ****)"},
        {"a wrapper's --", "sudo -- env -- ombrel -K K3y", "sudo -- env -- ombrel -K ****"},
        {"a shell text inside a shell text",
         "su -c 'ombrel -K K3y' root; bash -c \"ombrel --key \\\"K3y\\\"\"",
         "su -c 'ombrel -K ****' root; bash -c \"ombrel --key ****\""},
        {"a program's own text", "python3 -c \"run('ombrel --key K3y')\"",
         "python3 -c \"run('ombrel --key ****')\""},
        {"a quote that does not close", "echo it's; ombrel --key K3y -K K3y",
         "echo it's; ombrel --key **** -K ****"},
        {"-K of another command", "echo ombrel; ssh -K host", "echo ombrel; ssh -K host"},
        {"after the agent's --", "ombrel -- -K x", "ombrel -- -K x"},
        {"nothing to hide", "ls -l /tmp && echo 'a b'", "ls -l /tmp && echo 'a b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        EXPECT_EQ(Agent::maskSecretText(text), c.expected != c.text);
        EXPECT_EQ(text, c.expected);

        // The same text as the argument of a shell in a process's arguments.
        Args args{"/bin/sh", "-c", c.text};
        EXPECT_EQ(Agent::maskSecretArguments(args), c.expected != c.text);
        EXPECT_EQ(args, (Args{"/bin/sh", "-c", c.expected}));
    }

    // Shell texts inside shell texts, four deep (sh -c "su -c '...'" and on), are all searched.
    const auto quoted = [](const std::string& command) {
        // Wraps a command as sh -c '...', writing each single quote as '\'' (close, escaped quote,
        // reopen) so that the shell reads the inner text back whole.
        std::string text = "sh -c '";
        for (const char c : command) {
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return text + "'";
    };
    std::string deep = "ombrel -K K3y";
    std::string deepHidden = "ombrel -K ****";
    // After one round, ombrel -K K3y becomes sh -c 'ombrel -K K3y'; the next round writes those
    // quotes as '\'' inside another sh -c '...', and so on to four levels.
    for (int level = 0; level < 4; ++level) {
        deep = quoted(deep);
        deepHidden = quoted(deepHidden);
    }
    std::string text = deep;
    // The masked text must equal the same four wrappings around the hidden command, so every
    // level's quoting is kept.
    EXPECT_TRUE(Agent::maskSecretText(text));
    EXPECT_EQ(text, deepHidden);
}

}  // namespace
