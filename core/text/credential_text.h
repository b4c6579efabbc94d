#pragma once

// Texts that carry or hide credentials: the masking of URL passwords for log lines and process
// environments and of the registration key in command lines, base64 (the proxy's Basic
// credentials, configuration pushed by the service), and the environment reader. Stateless; any
// thread may call these functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Agent {

// The value of an environment variable; empty when it is not set.
std::string getEnv(const std::string& name);

// A copy of `url` of the same length in which every character of the password of its user
// information is "*". The password runs from the first ":" after "://" (or from the text's first
// ":" without "://") to the last "@" of the text, so a password that itself holds "@" or "/" is
// hidden whole (a path holding "@" is hidden with it). Texts without a password come back
// unchanged.
std::string maskUrlCredentials(std::string_view url);

// What a secret command-line value is replaced with: it shows that a value was there without
// telling its length.
inline constexpr std::string_view kMaskedArgument = "****";

// Where a path that names a program leads: the executable file with its links resolved, empty when
// it leads to no file, or nullopt when that could not be told in the time a command line may take
// (the word is then taken for the agent's: hiding a value that meant something else is safe,
// showing the key is not). The masking asks it only about words that are paths (hold a "/"; a bare
// name is found through a search path) and that a "-K" follows, at most kMaxResolvedWords times in
// one call; the masking itself asks nothing of the file system.
using ProgramResolver = std::function<std::optional<std::string>(std::string_view word)>;

inline constexpr int kMaxResolvedWords = 8;

// Hides the registration key of the agent's enrolment mode in a process's arguments (`args[0]` is
// the program, as the process gave it; `exePath` the executable that ran, empty when not known).
// The long option "--key" (also as getopt's abbreviations "--k" and "--ke") is hidden in every
// program's arguments, with its value in the next argument or after "=": a wrapper (sudo, env, a
// shell) carries the key as well. The short option "-K" (alone, with its value attached, or at
// the end of a cluster such as "-RK") is hidden where the agent's program runs, where it means the
// key; elsewhere "-K" means something else. The agent's program is one whose `exePath` or
// `args[0]`, or a wrapper's argument that starts it, has a file name beginning with "ombrel": a
// renamed copy ("ombrel-new"), a link of another name (the executable is the file it leads to) and
// a program started with another argv[0] are the agent still. A wrapper's argument is judged by
// its own name and by the file that `resolve` says it leads to, so a link of another name behind a
// wrapper is the agent too, as is a path whose file `resolve` could not tell. Nothing after the
// agent's own "--" is an option; a wrapper's "--" only ends the wrapper's options, so the agent
// and its arguments may follow it. An argument holding blanks is read as a command text as well
// (see maskSecretText). Returns true when anything was hidden.
bool maskSecretArguments(std::vector<std::string>& args, std::string_view exePath = {},
                         const ProgramResolver& resolve = {});

// Hides the registration key in a command text, such as the argument of "sh -c" (a script of
// several lines included) or the command that sudo logs: the text is split into commands and
// words as a shell splits it (quotes, backslashes, ";", "&&", "|", line ends), each command is
// searched as maskSecretArguments searches arguments, and quoted words that are command texts
// themselves are searched in turn. A command's program, like a wrapper's argument, is the agent's
// when its name or the file that `resolve` says it leads to is named so (sudo logs a link's own
// path). Each value found, with its quotes, becomes "****"; every other byte stays. Where a quote
// does not close, the words seen with the quotes ignored are hidden too. Returns true when
// anything was hidden.
bool maskSecretText(std::string& text, const ProgramResolver& resolve = {});

// RFC 4648 base64 with the standard alphabet and "=" padding, without line breaks.
std::string base64Encode(std::string_view bytes);

// The bytes of a base64 text; padding may be left out. Empty input gives empty bytes. Malformed
// input (a character outside the alphabet, white space included; "=" anywhere but at the end;
// a lone character left over) gives nullopt rather than the bytes decoded before the fault.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace Agent
