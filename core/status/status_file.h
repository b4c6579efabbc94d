#pragma once

// Status files: small key=value text files in `<root>/var/status` under a dated header line,
// "# Status event written on "<date> GMT"". Readers (the updater, a person, the agent itself) never
// see a half-written file: each write goes to a temporary file that replaces the old one.

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.h"

class AgentPaths;

namespace Agent {

class Clock;

// The status files under the status directory and installation root of `paths`, dated by the real
// time of `clock`. Threads: any; it keeps no state, and each file has one writer that keeps its
// own writes in sequence.
class StatusFiles {
public:
    StatusFiles(const AgentPaths& paths, const Clock& clock);

    // Writes the header line and then `content` unchanged into the status file `name`: a file name
    // in the status directory, or an absolute path. Creates the status directory when missing and
    // gives it the installation root's permission bits; the file gets mode 0640.
    Result write(std::string_view name, std::string_view content) const;

    // Writes the two lines "domain_name=<hostName>" and "ipv4_address_list=<addresses>".
    Result writeResolvedAddresses(std::string_view name, std::string_view hostName,
                                  std::string_view addresses) const;

    // Reads back both values; code 0 only when both were found. On failure the strings are left as
    // they were, except `hostName` when only the address list is missing.
    Result readResolvedAddresses(std::string_view name, std::string& hostName,
                                 std::string& addresses) const;

private:
    std::filesystem::path pathOf(std::string_view name) const;

    const AgentPaths& paths_;
    const Clock& clock_;
};

// `value` made fit for one key=value line: a line feed, carriage return or NUL becomes a space, so
// a text from outside can never start a key of its own in a file that readers take line by line.
std::string statusLineValue(std::string_view value);

// The agent's status files: StatusFiles of AgentPaths::instance() and Clock::system().
Result writeStatusFile(std::string_view name, std::string_view content);
Result writeResolvedAddresses(std::string_view name, std::string_view hostName,
                              std::string_view addresses);
Result readResolvedAddresses(std::string_view name, std::string& hostName, std::string& addresses);

}  // namespace Agent
