#pragma once

// Facts about the running kernel and the distribution, read afresh on every call; nothing is
// cached and nothing here keeps state, so any thread may call these functions.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace Agent {

// The fields of the uname record that the agent reports or checks.
struct UnameInfo {
    std::string version;  // kernel build text; on Linux it begins with '#' and the build number
    std::string release;
    std::string machine;
    std::string nodename;
};

// The os-release values that the agent uses; a key the file lacks gives an empty field.
struct OsReleaseInfo {
    std::string name;             // NAME
    std::string versionCodename;  // VERSION_CODENAME
    std::string versionId;        // VERSION_ID
    std::string prettyName;       // PRETTY_NAME
    std::string id;               // ID
};

// Empty when uname fails.
std::optional<UnameInfo> readUname();

// Reads at most 8192 bytes of an os-release file. Empty when the file cannot be read or holds no
// key=value line.
std::optional<OsReleaseInfo> readOsRelease(std::string_view path);

// The value stored under `key` (exact match), trimmed of white space and then stripped of one
// leading and one trailing double quote; empty when the key is absent.
std::string osReleaseValue(const std::map<std::string, std::string>& values,
                           const std::string& key);

// The build number of a uname version text ("#36~22.04.1-Ubuntu ..." gives "36~22.04.1"): the run
// of digits, '.' and '~' after the leading '#'. "1" when there is no '#', the run is empty, or the
// run reaches the end of the text.
std::string parseKernelBuildNumber(std::string_view version);

// The first and second dot-separated parts of a kernel release ("5.15.0-91-generic" gives "5" and
// "15"). "1" when the release has fewer than two parts or the part holds anything but digits; an
// empty part is returned empty.
std::string kernelMajorVersion(std::string_view release);
std::string kernelMinorVersion(std::string_view release);

// The Debian kernel package release named by a uname version that carries "Debian <version> ",
// joined with the flavour and the architecture ("6.1.76-1-cloud-amd64"). Empty, with a warning,
// when the version text holds no usable Debian version.
std::string debianKernelRelease(std::string_view release, const std::string& version,
                                const std::string& machine);

// The one line of a small file, trimmed of white space, from at most `maxBytes` of it. An empty
// file gives an empty text; more than one line gives code -2; a read failure the reader's code.
// `out` is untouched on failure.
[[nodiscard]] Result readSingleLineFile(std::string_view path, size_t maxBytes, std::string& out);

// The machine identifier (at most 33 bytes of the file) and the DMI product UUID (at most 36
// bytes); empty, with a warning, when unreadable.
std::string readMachineId(std::string_view path);
std::string readProductUuid(std::string_view path);

// The cloud instance identifier from the DMI board facts: "aws" with the board asset tag for an
// Amazon EC2 board vendor, "azure" with the first 32 characters of the product UUID for a
// Microsoft board vendor; empty otherwise. `providerName` is set only for a recognised vendor
// (also when the identifier then cannot be read).
std::string cloudProvider(std::string& providerName);
// The same from the board_vendor, board_asset_tag and product_uuid files of `dmiDirectory`.
std::string cloudProvider(std::string_view dmiDirectory, std::string& providerName);

// Exactly 32 hexadecimal digits (either case), not all '0': the form of /etc/machine-id.
[[nodiscard]] bool isMachineIdText(std::string_view text);
// Exactly 36 characters, '-' at 8, 13, 18 and 23 and hexadecimal digits (either case) elsewhere.
[[nodiscard]] bool isUuidText(std::string_view text);

}  // namespace Agent
