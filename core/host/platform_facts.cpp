/*
 * Reads facts about the running host (uname fields, os-release values, the machine identifier, the
 * DMI product UUID and the cloud board facts) and turns kernel texts into a build number, major
 * and minor parts and a Debian package release. readSingleLineFile is the shared reader under the
 * identifier and cloud lookups. Failures do not propagate as errors: callers get an empty text, an
 * empty optional or "1", and some failures log a warning at kLog.
 */
#include "core/host/platform_facts.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "core/logging/log.h"
#include "shared/file_utils.h"
#include "shared/string_utils.h"

namespace Agent {

namespace {

constexpr LogSite kLog{LogComponent::System, 0x1690f};

constexpr size_t kOsReleaseMaxBytes = 8192;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Both cases are accepted, so identifiers written in upper case pass isMachineIdText and
// isUuidText.
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), isDigit); }

// Part `index` (0 or 1) of the release's dot-separated parts, by the rule of kernelMajorVersion.
std::string releasePart(std::string_view release, size_t index) {
    // The size check is what keeps index 1 in range. "5.15.0-91-generic" splits into "5", "15" and
    // "0-91-generic", giving "5" or "15"; "6-rc1" is a single part and gives "1"; "5.x" gives "5"
    // for index 0 but "1" for index 1. allDigits is true for an empty text, so an empty part comes
    // back empty.
    const std::vector<std::string> parts = tokenize(std::string(release), '.', false);
    if (parts.size() < 2 || !allDigits(parts[index])) {
        return "1";
    }
    return parts[index];
}

}  // namespace

std::optional<UnameInfo> readUname() {
    // Zeroed so that every field is a terminated C string before the copies below.
    struct utsname names {};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    UnameInfo info;
    info.version = names.version;
    info.release = names.release;
    info.machine = names.machine;
    info.nodename = names.nodename;
    return info;
}

std::optional<OsReleaseInfo> readOsRelease(std::string_view path) {
    std::map<std::string, std::string> values;
    if (!FSUtils::readKeyValueFile(path, kOsReleaseMaxBytes, values).ok()) {
        return std::nullopt;
    }
    OsReleaseInfo info;
    info.name = osReleaseValue(values, "NAME");
    info.versionCodename = osReleaseValue(values, "VERSION_CODENAME");
    info.versionId = osReleaseValue(values, "VERSION_ID");
    info.prettyName = osReleaseValue(values, "PRETTY_NAME");
    info.id = osReleaseValue(values, "ID");
    return info;
}

std::string osReleaseValue(const std::map<std::string, std::string>& values,
                           const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) {
        return {};
    }
    // A value stored as `  "Ubuntu 22.04"  ` comes back as Ubuntu 22.04: it is trimmed first, so
    // the quotes are at the ends when they are stripped.
    return stripQuotes(trim(found->second));
}

std::string parseKernelBuildNumber(std::string_view version) {
    // Rejects an empty text and a lone "#" before the scan reads version[1].
    if (version.size() <= 1 || version[0] != '#') {
        return "1";
    }
    size_t end = 1;
    while (end < version.size() &&
           (isDigit(version[end]) || version[end] == '.' || version[end] == '~')) {
        ++end;
    }
    // "#36~22.04.1-Ubuntu" stops at the '-' with end 11 and returns the 10 characters
    // "36~22.04.1". "#1" runs to the end and so gives "1", as does "#-x", where nothing is
    // scanned.
    if (end == 1 || end == version.size()) {
        return "1";
    }
    return std::string(version.substr(1, end - 1));
}

std::string kernelMajorVersion(std::string_view release) { return releasePart(release, 0); }

std::string kernelMinorVersion(std::string_view release) { return releasePart(release, 1); }

std::string debianKernelRelease(std::string_view release, const std::string& version,
                                const std::string& machine) {
    static constexpr std::string_view kMark = "Debian ";
    const size_t mark = version.find(kMark);
    if (mark == std::string::npos) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:290 {}", version);  // no "Debian " in the version
        return {};
    }
    // A version "... Debian 6.1.76-1 (x)" leaves "6.1.76-1 (x)", and the text up to the first
    // blank, "6.1.76-1", is the Debian version.
    const std::string rest = version.substr(mark + kMark.size());
    const size_t space = rest.find(' ');
    if (space == std::string::npos) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:304 {}", version);  // no blank after the version
        return {};
    }
    const std::string debianVersion = rest.substr(0, space);
    if (debianVersion.empty()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:312 {}", version);  // an empty Debian version
        return {};
    }

    // Any machine name other than these two is used unchanged as the architecture.
    std::string architecture = machine;
    if (machine == "x86_64") {
        architecture = "amd64";
    } else if (machine == "aarch64") {
        architecture = "arm64";
    }

    std::string separator = "-";
    // "cloud" is checked first, so it wins over "rt". "rt" matches anywhere in the release, so any
    // release containing those two letters gets "-rt-".
    if (release.find("cloud") != std::string_view::npos) {
        separator = "-cloud-";
    } else if (release.find("rt") != std::string_view::npos) {
        separator = "-rt-";
    }
    return debianVersion + separator + architecture;
}

Result readSingleLineFile(std::string_view path, size_t maxBytes, std::string& out) {
    std::string text;
    Result read = FSUtils::readFile(path, maxBytes, text);
    if (!read.ok()) {
        return read;
    }
    // Trimming first means that only the file's trailing newline is forgiven; a newline left
    // inside the text is a second line and gives -2.
    text = trim(text);
    if (text.find('\n') != std::string::npos) {
        return Result(-2, "");
    }
    out = std::move(text);
    return {};
}

std::string readMachineId(std::string_view path) {
    std::string id;
    // 33 bytes are the 32 hexadecimal digits of a machine identifier and its newline.
    const Result read = readSingleLineFile(path, 33, id);
    if (!read.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:131 error {} '{}'", read.code, "/etc/machine-id");
        return {};
    }
    return id;
}

std::string readProductUuid(std::string_view path) {
    std::string uuid;
    const Result read = readSingleLineFile(path, 36, uuid);
    if (!read.ok()) {
        OMBREL_LOG('W', kLog, "{:02d} {:x}:120 error {} '{}'", read.code,
                   "/sys/devices/virtual/dmi/id/product_uuid");
        return {};
    }
    return uuid;
}

std::string cloudProvider(std::string& providerName) {
    return cloudProvider("/sys/devices/virtual/dmi/id", providerName);
}

std::string cloudProvider(std::string_view dmiDirectory, std::string& providerName) {
    const std::string directory(dmiDirectory);
    std::string vendor;
    // Vendor names are upper-cased, so the comparisons below ignore case.
    if (!readSingleLineFile(directory + "/board_vendor", 256, vendor).ok()) {
        return {};
    }
    vendor = toUpper(vendor);
    // Names no longer than 9 characters are rejected early. "AMAZON EC2" has 10 characters and
    // "MICROSOFT CORP" has 14, so a shorter vendor could not contain either name.
    if (vendor.size() <= 9) {
        return {};
    }
    std::string id;
    if (vendor.find("AMAZON EC2") != std::string::npos) {
        providerName = "aws";
        if (!readSingleLineFile(directory + "/board_asset_tag", 32, id).ok()) {
            id.clear();
        }
        return id;
    }
    if (vendor.size() <= 13 || vendor.find("MICROSOFT CORP") == std::string::npos) {
        return {};
    }
    providerName = "azure";
    // The 32-byte cap keeps the first 32 of the UUID's 36 characters. A failed read still returns
    // with providerName set to "azure".
    if (!readSingleLineFile(directory + "/product_uuid", 32, id).ok()) {
        id.clear();
    }
    return id;
}

bool isMachineIdText(std::string_view text) {
    // find_first_not_of('0') rejects the all-zero identifier.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), isHexDigit) &&
           text.find_first_not_of('0') != std::string_view::npos;
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes split the text into groups of 8, 4, 4, 4 and 12 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace Agent
