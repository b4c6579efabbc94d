#pragma once

// Upgrading the agent from a package file on the network: decide whether an offered version is
// newer than the running agent, download the package over HTTPS into the upgrade cache, check its
// size and digest, and install it with the package operations. The daemon itself never calls
// these; the arguments have the form of the version notice a registration answer can carry.
//
// Threads: none of their own; each call runs on its caller's thread, blocks on the network and on
// the package manager, and takes no lock. Two upgrades at once would write the same file.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/version/version_utils.h"
#include "shared/result.h"

namespace Agent {

// True when `requested` parses as a version and is strictly above the agent's own version
// (numbers compared, suffix ignored).
[[nodiscard]] bool isNewerVersion(std::string_view requested);

// "major.minor.patch" in decimal, no suffix.
std::string formatVersion(const Version& version);

// Codes: 30 a download step failed (connect, request or answer read: "<client code>:<client
// text>"; HTTP status other than 200: the body; wrong length: "ExpSz:<n>, BodySz:<n>"; the file
// cannot be created: "Create Error: <path>"); 31 the written file failed its check (hash of
// neither 32 nor 64 characters: "Hash:<hash>, Sz:<length>"; digest not computed: "CalcErr:<code>";
// digest differs: "Exp:<expected>, Calc:<computed>"); upgradeAgent also -1 "Invalid version
// <text>" for a version text that is not a plain version, -2 "Not newer: <own> >= <requested>",
// -4 "Path:<cache>, EC:<error>" when the cache cannot be created, and the package operations'
// codes for detection and install.
class AgentUpgrade {
public:
    // The upgrade on the host's HTTPS client and package programs.
    static const AgentUpgrade& instance();

    virtual ~AgentUpgrade() = default;

    // Downloads `link` (HTTPS) to `destination`, then checks the size of the body before writing
    // and the digest of the file as written: SHA-256 for a 64-character hash, MD5 for a
    // 32-character one, compared with the lower-case hexadecimal digest.
    [[nodiscard]] virtual Result downloadAndVerify(std::string_view link,
                                                   std::string_view destination,
                                                   uint64_t expectedSize,
                                                   std::string_view expectedHash) const = 0;

    // Checks the version, detects the package manager, prepares the upgrade cache, downloads
    // <cache>/ombrel-agent_<version>_amd64.<deb|rpm> (the extension of the detected manager's
    // family) and installs it; the package commands' output is appended to `output`. A rejected
    // download stays in the cache until the next successful install cleans it.
    [[nodiscard]] virtual Result upgradeAgent(std::string_view requestedVersion,
                                              std::string_view link, uint32_t expectedSize,
                                              std::string_view expectedHash,
                                              std::string& output) const = 0;
};

// The same operations on AgentUpgrade::instance().
[[nodiscard]] Result downloadAndVerify(std::string_view link, std::string_view destination,
                                       uint64_t expectedSize, std::string_view expectedHash);
[[nodiscard]] Result upgradeAgent(std::string_view requestedVersion, std::string_view link,
                                  uint32_t expectedSize, std::string_view expectedHash,
                                  std::string& output);

}  // namespace Agent
