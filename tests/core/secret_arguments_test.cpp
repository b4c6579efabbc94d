#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/credential_text.h"

namespace {

using Args = std::vector<std::string>;

TEST(SecretArguments, TheRegistrationKeyIsHiddenInEveryFormGetoptAccepts) {
    const struct {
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
        {"other long options and empty values stay",
         {"ombrel", "--keys", "x", "--key="},
         {"ombrel", "--keys", "x", "--key="}},
        {"a key option cut off at the end", {"ombrel", "--key"}, {"ombrel", "--key"}},
        {"the program's own name is no option", {"--key", "x"}, {"--key", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Args args = c.args;
        const bool masked = Agent::maskSecretArguments(args);
        EXPECT_EQ(args, c.expected);
        EXPECT_EQ(masked, c.expected != c.args);
    }
}

}  // namespace
